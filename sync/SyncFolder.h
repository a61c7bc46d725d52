// A synchronised folder as the sync manager sees it: its path, key, access
// mode and priority, its pause and stop states, its own listener list, its
// seconds tick and the dictionary it keeps in the core state file. The
// folder's synchronisation with peers builds on this object.
#pragma once

#include <cstdint>
#include <memory>

#include "core/ListenerRegistry.h"
#include "core/SyncCoreListener.h"
#include "foundation/templates.h"
#include "sync/KnownHosts.h"

class BencEntity;
class FolderKey;
class PeerID;
class SyncFilesController;
class SyncPeer;
class SyncSerializer;

// Folder types of the core state file.
enum SyncFolderType : int32_t {
  kSyncFolderRegular = 0,
  kSyncFolderMaster = 1,
};

class SyncFolder {
 public:
  // A folder at a path in normal form with its key (may be null), access
  // mode and 64-bit identifier.
  SyncFolder(const char* path, std::shared_ptr<FolderKey> key, int32_t access_mode, uint64_t id);
  virtual ~SyncFolder();
  SyncFolder(const SyncFolder&) = delete;
  SyncFolder& operator=(const SyncFolder&) = delete;

  uint64_t GetId() const { return id_; }
  const qstring& GetPath() const { return path_; }
  const std::shared_ptr<FolderKey>& GetKey() const { return key_; }
  // The key's share id; empty without a key.
  Vector<uint8_t> GetShareId() const;
  // This device may change the folder.
  bool IsWritable() const;
  int32_t GetAccessMode() const { return access_mode_; }
  virtual int32_t GetFolderType() const { return kSyncFolderRegular; }

  bool IsSelectiveSync() const { return selective_; }
  void SetSelectiveSync(bool on) { selective_ = on; }
  // The value the manager orders its folders by, highest first.
  int32_t GetPriority() const { return priority_; }
  void SetPriority(int32_t priority) { priority_ = priority; }

  // 0, or the error of a failed initialisation.
  int32_t GetError() const { return error_; }

  bool IsPaused() const { return paused_; }
  bool IsStopped() const { return stopped_; }
  virtual void Pause(bool save);
  virtual void Unpause(bool flag);
  virtual void Start();
  virtual void Stop();
  virtual void SecondsTick();

  // Restores a stored folder from its dictionary of the core state file, with
  // the core listener registrations; false (and an error) when it cannot.
  virtual bool Load(BencEntity& dict, ListenerRegistry<SyncCoreListener>& listeners);
  // The folder's dictionary of the core state file ("folder_type" and the
  // folder's own keys); false when it cannot be written.
  virtual bool WriteState(SyncSerializer& out) const;
  // The highest event identifier the folder has used.
  int64_t GetHighestEventId() const { return highest_event_id_; }

  // The folder's copy of the core listener registrations.
  bool AddListenerEntry(SyncCoreListener* listener, const char* name);
  bool RemoveListenerEntry(SyncCoreListener* listener);
  ListenerRegistry<SyncCoreListener>& listeners() { return listeners_; }

  // Removal from this device (or from every device): the folder tells its
  // listeners.
  virtual void Remove(bool from_all_devices, bool flag);

  // Six transfer counters: the manager sums the first four and keeps the
  // largest of the last two.
  virtual void GetTransferStatus(int64_t out[6]) const;
  void SetUploadsBlocked(bool blocked) { uploads_blocked_ = blocked; }
  void SetDownloadsBlocked(bool blocked) { downloads_blocked_ = blocked; }
  bool UploadsBlocked() const { return uploads_blocked_; }
  bool DownloadsBlocked() const { return downloads_blocked_; }

  virtual std::shared_ptr<SyncPeer> FindPeer(const PeerID& peer) const;
  // Hosts the user gave the folder, with their switch.
  KnownHosts& GetKnownHosts() { return known_hosts_; }
  const KnownHosts& GetKnownHosts() const { return known_hosts_; }
  // The number of files in sync.
  virtual int64_t RuzOzuredFilesStat() const { return 0; }

  // Null until the folder has a files controller.
  const std::shared_ptr<SyncFilesController>& GetFilesController() const { return controller_; }
  void SetFilesController(std::shared_ptr<SyncFilesController> controller) {
    controller_ = std::move(controller);
  }

 protected:
  qstring path_;
  std::shared_ptr<FolderKey> key_;
  int32_t access_mode_;
  uint64_t id_;
  int32_t error_ = 0;
  int32_t priority_ = 0;
  bool selective_ = false;
  bool paused_ = false;
  bool stopped_ = true;
  bool uploads_blocked_ = false;
  bool downloads_blocked_ = false;
  int64_t highest_event_id_ = 0;
  ListenerRegistry<SyncCoreListener> listeners_;
  std::shared_ptr<SyncFilesController> controller_;
  KnownHosts known_hosts_;
};
