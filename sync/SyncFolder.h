// A synchronised folder as the sync manager sees it: its path, key, access
// mode and priority, its pause and stop states, its own listener list, its
// files controller (which indexes the folder's files and tells the folder
// what changed), its seconds tick and the dictionary it keeps in the core
// state file. The folder's synchronisation with peers builds on this object.
#pragma once

#include <cstdint>
#include <memory>

#include "core/ListenerRegistry.h"
#include "core/SyncCoreListener.h"
#include "files/FilesControllerListener.h"
#include "foundation/templates.h"
#include "sync/KnownHosts.h"

class BencEntity;
class FolderJournal;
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

class SyncFolder : public FilesControllerListener {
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

  // A new folder's files: its journal and its files controller over the
  // path (the identity file written, over another folder's when `force`).
  // False with the error set when the folder cannot be indexed.
  bool InitFiles(bool force);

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
  virtual int64_t RuzOzuredFilesStat() const;

  // Null until the folder has a files controller.
  const std::shared_ptr<SyncFilesController>& GetFilesController() const { return controller_; }
  void SetFilesController(std::shared_ptr<SyncFilesController> controller) {
    controller_ = std::move(controller);
  }

  // ---- FilesControllerListener: what the files controller tells ----------
  void OnRootFolderMissing() override;
  void OnLocalEntryAdded(SyncFileEntry* entry) override;
  void OnLocalEntryChanged(SyncFileEntry* entry) override;
  void OnLocalEntryRemoved(SyncFileEntry* entry) override;
  void OnLocalEntryNoticed(SyncFileEntry*) override {}
  void OnLocalEntryRenamed(SyncFileEntry*, const char*) override {}
  void OnHavePiecesChanged(SyncFileEntry*) override {}
  void OnFileWantsDownload(SyncFileEntry*) override {}
  void OnFileReceived(SyncFileEntry*) override {}
  void OnConflictNameSet(SyncFileEntry* entry) override;
  void OnRemoteEntryAdded(SyncFileEntry*) override {}
  void OnRemoteEntryChanged(SyncFileEntry*) override {}
  void OnRemoteEntryRemoved(SyncFileEntry*) override {}
  void OnRemoteEntrySeen(SyncFileEntry*) override {}
  void OnBusyBegin() override;
  void OnBusyEnd() override;
  void OnTransferStateChanged(SyncFileEntry*, uint8_t) override {}
  void OnEntryLocked(SyncFileEntry* entry, bool locked) override;
  void OnInvalidatedCountChanged(int32_t count) override;
  void OnFolderError(int32_t code) override;
  void ConnectFilesToPeer(SyncPeer*) override {}
  void OnSelectiveModeChanged(bool, bool) override {}

 protected:
  // The journal for the folder's identifier and log id.
  void OpenJournal();
  // The time check of a local entry: a modification time too far ahead of
  // the clock is reported.
  void CheckEntryTime(SyncFileEntry* entry);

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
  std::shared_ptr<FolderJournal> journal_;
  KnownHosts known_hosts_;
};
