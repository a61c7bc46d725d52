// Owner of the master folder: creates it from a key or for a new identity,
// disconnects it and deletes a disconnected one, watches a join that waits
// for the identity, and answers the device-wide preferences of new folders.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/templates.h"
#include "identity/SyncTransferSecret.h"

class MasterFolderHost;
class SyncFolder;
class SyncMasterFolder;

class MasterFolderController : public SyncTransferSecretDelegate {
 public:
  // Connect statuses of a master folder made from a key.
  enum ConnectStatus : int32_t { kConnecting = 0, kSyncing = 1, kReady = 2, kConnectTimeout = 3, kSyncTimeout = 4 };
  // A disconnected master folder is deleted this many seconds later.
  static constexpr int64_t kDisconnectedLifetime = 31;

  // The newest controller is the process's current one (records that become
  // dirty ask it for the master folder).
  MasterFolderController();
  ~MasterFolderController() override;
  MasterFolderController(const MasterFolderController&) = delete;
  MasterFolderController& operator=(const MasterFolderController&) = delete;
  static MasterFolderController* Current();
  // What the controller asks of the core; set once before use.
  void SetHost(MasterFolderHost* host) { host_ = host; }

  // Null while the device has no master folder.
  SyncMasterFolder* GetMasterFolder() const { return master_; }
  SyncMasterFolder* GetDisconnectedFolder() const { return disconnected_; }
  // A master folder loaded from the core state file: a disconnected one
  // waits for deletion.
  void SetMasterFolder(SyncMasterFolder* master);
  bool IsReady() const;
  // The folder left the running folders: no longer held here.
  void ForgetFolder(const SyncFolder* folder);
  // Creates the master folder: from a key text (a join that waits for the
  // identity, watched with the two time-outs), or for the current identity
  // when empty. 0, 207 manager not ready, 601 one exists, 205 no identity,
  // else the creation's code.
  int32_t SetSecret(const qstring& key_text, int64_t connect_timeout, int64_t sync_timeout);
  // Leaves the user's devices: 0, 100 without a master folder, 3 when the
  // master folder refused.
  int32_t Disconnect();
  // The device link: with a master folder its key ("st=mf"); without one
  // a new transfer key this device waits under for the master key
  // ("st=if"; an earlier such link no longer delivers). Empty when the
  // master folder's key has no text.
  qstring BuildLink();
  // "st=mf": joins the master folder the link names (601 when one exists).
  // "st=if": hands this device's master key to the device that built the
  // link (a master folder for the current identity is made first when
  // there is none; 205 without an identity). 0, 1 for a text that is no
  // device link or holds no key, else the creation's code.
  int32_t ApplyLink(const qstring& link);
  // The hand-over under way, null when none.
  SyncTransferSecret* GetTransfer() const { return transfer_.get(); }
  // SyncTransferSecretDelegate: a received master key becomes the master
  // folder (a join), anything else is refused.
  int32_t OnSecretReceived(SyncTransferSecret* transfer, const qstring& secret, const qstring& data) override;
  void OnTransferError(SyncTransferSecret* transfer, int32_t code) override;
  // Once a second: deletes a disconnected master folder when its time came,
  // and ends a join without a peer or without progress.
  void SecondsTick();
  // Start of shutdown: a hand-over ends, an unfinished join is disconnected
  // (and deleted).
  void StopTransfer();
  // End of shutdown: the master folders save and are forgotten.
  void Shutdown();
  // "folders_storage_path", else the home folder and the product name. It
  // depends on the settings alone, so a link reader asks it without a
  // controller.
  static qstring GetFoldersStoragePath();
  // Stores a new "folders_storage_path" and saves the settings, then creates
  // the folder's missing directories (a failure is logged). An empty path,
  // or the stored one, changes nothing.
  void SetFoldersStoragePath(const qstring& path);
  // The folder mode this device gives folders it learns of: -1 before the
  // user chose how folders are added, 0 when they are not added, else 1
  // (selective) or 2 (everything, "is_aod").
  int32_t GetDefaultSyncLevel() const;
  // Level 0, 1 or 2 sets "md_auto_add_folders" and "is_aod" (also without a
  // master folder), updates this device's default mode in the master folder
  // and marks its connect mode chosen. False, changing nothing, for any
  // other level.
  bool SetDefaultSyncLevel(int32_t level);
  // The one text of a default sync level: -1 "none", 0 "disconnected",
  // 1 "connected - selective sync", 2 "connected - sync all", else "".
  static const char* DescribeSyncLevel(int32_t level);

 private:
  void SetAod(bool on);
  void DeleteDisconnectedFolder();

  MasterFolderHost* host_ = nullptr;
  SyncMasterFolder* master_ = nullptr;
  SyncMasterFolder* disconnected_ = nullptr;
  int64_t disconnect_time_ = 0;
  int64_t supervision_stamp_ = 0;
  int64_t connect_timeout_ = 0;
  int64_t sync_timeout_ = 0;
  int64_t last_synced_size_ = 0;
  std::shared_ptr<SyncTransferSecret> transfer_;
};
