// One synchronised folder of this device: the local directory, the key that
// names it, its run state, its peers, its files controller (which indexes
// the files and tells the folder what changed), its discovery, its journal,
// its scheduled tasks and its own copy of the core listener list. The core
// sets a folder up (Init) or restores it from the core state file (Load),
// starts, stops, pauses and saves it, and releases it at removal or
// shutdown. Everything runs on the sync thread or under the core lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ListenerRegistry.h"
#include "core/SyncCoreListener.h"
#include "files/FilesControllerListener.h"
#include "foundation/bencoding.h"
#include "foundation/templates.h"
#include "sync/DiscoverySettings.h"
#include "sync/FolderRecord.h"
#include "sync/FolderState.h"
#include "sync/KnownHosts.h"
#include "sync/SyncPeer.h"

class FolderDiscovery;
class FolderJournal;
class FolderKey;
class PeerID;
class ScheduledTask;
class SyncFilesController;
class SyncSerializer;

// Folder types of the core state file.
enum SyncFolderType : int32_t {
  kSyncFolderRegular = 0,
  kSyncFolderMaster = 1,
};

class SyncFolder : public FilesControllerListener, public IPrioritized {
 public:
  // Transfer statistics (bytes, bytes per second, seconds).
  struct Statistics {
    uint64_t bytes_to_download = 0;
    uint64_t bytes_to_upload = 0;
    uint64_t download_speed = 0;
    uint64_t upload_speed = 0;
    int64_t download_eta = 0;
    int64_t upload_eta = 0;
    // Sums the bytes and speeds, keeps the larger of each time.
    Statistics& operator+=(const Statistics& other);
  };

  // What Init is given besides the path and key.
  struct InitOptions {
    bool skip_empty_check = false;  // the directory may hold files already
    bool accept_non_empty = false;  // the user confirmed a non-empty one
    int32_t controller_type = 0;
    uint64_t folder_id = 0;  // 0: a new one
  };

  // A folder before set-up.
  SyncFolder();
  // A folder object at a path in normal form with its key (may be null),
  // access mode and identifier, without a files controller.
  SyncFolder(const char* path, std::shared_ptr<FolderKey> key, int32_t access_mode, uint64_t id);
  // Cancels lookups, shuts the files controller down, tells the listeners.
  ~SyncFolder() override;
  SyncFolder(const SyncFolder&) = delete;
  SyncFolder& operator=(const SyncFolder&) = delete;

  // ---- set-up, state file, availability ----------------------------------
  // A new folder from a key: the directory checks, the journal, the files
  // controller, the defaults, announced to the listeners. GetError tells.
  virtual void Init(const qstring& path, const qstring& requested_path, std::shared_ptr<FolderKey> key,
                    ListenerRegistry<SyncCoreListener>& listeners, const InitOptions& options);
  // Restores a stored folder; false with error 201 (no usable key) or 100
  // (no path). `raw` is the dictionary's bytes as stored, written back when
  // a later save fails.
  virtual bool Load(BencEntity& dict, ListenerRegistry<SyncCoreListener>& listeners,
                    std::string_view raw = std::string_view());
  // The dictionary's keys in their fixed order; false when a part cannot be
  // written.
  virtual bool Save(SyncSerializer& out);
  // "d", Save, "e" through a scratch buffer: a failed Save writes the last
  // complete dictionary instead. False when there is none.
  virtual bool SaveDictionary(SyncSerializer& out);
  // The availability file at shutdown (with a files controller only).
  void SaveAvailability();
  // Reads and removes the availability file (Load's last step).
  void LoadAvailability();
  qstring GetAvailabilityPath() const;

  // ---- run state -----------------------------------------------------------
  virtual void Start();
  virtual void Stop();
  virtual void Pause(bool quiet);
  virtual void Unpause(bool quiet);
  virtual void SecondsTick();
  // Tells the listeners, removes the files' transfers and cleans up the
  // files controller (removing the files when asked).
  virtual void Remove(bool from_all_devices, bool remove_files);
  bool IsPaused() const { return state_.IsPaused(); }
  bool IsStopped() const { return state_.IsStopped(); }
  FolderState& GetState() { return state_; }
  // The folder's error, else the files controller's.
  int32_t GetError() const;

  // ---- path changes ------------------------------------------------------
  // Relocation to a directory that holds the folder's ".sync/", else (when
  // allowed) a fresh start there. 0 or the error; a failure leaves the path
  // and the files controller as they were.
  int32_t SetPath(const qstring& new_path, bool allow_reset);
  // Finds the folder's directory again after it moved (by its file-system
  // identity), while that can still succeed.
  void FixFolderPath(bool recheck);
  int32_t SetSelectiveSync(bool on, int32_t option);

  // ---- what the folder is --------------------------------------------------
  uint64_t GetId() const { return id_; }
  const qstring& GetPath() const { return path_; }
  const qstring& GetRequestedPath() const { return requested_path_; }
  // The last component of the path.
  qstring GetName() const;
  const std::shared_ptr<FolderKey>& GetKey() const { return key_; }
  // The key's share id; empty without a key.
  Vector<uint8_t> GetShareId() const;
  uint16_t GetLogId() const;
  // This device may change the folder.
  bool IsWritable() const;
  int32_t GetAccessMode() const { return access_mode_; }
  virtual int32_t GetFolderType() const { return kSyncFolderRegular; }
  bool IsServiceFolder() const { return is_service_folder_; }
  bool IsSelectiveSync() const { return selective_sync_; }
  // Waits for an invitation to be approved (an invitation key, no files).
  bool IsWaitingForInvitation() const;
  // The value the manager orders its folders by, highest first.
  int32_t GetPriority() const { return priority_; }
  void SetPriority(int32_t priority) { priority_ = priority; }
  int64_t GetDateAdded() const { return date_added_; }
  int64_t GetHighestEventId() const { return highest_event_id_; }
  DiscoverySettings& GetDiscoverySettings() { return discovery_settings_; }
  KnownHosts& GetKnownHosts() { return known_hosts_; }
  const KnownHosts& GetKnownHosts() const { return known_hosts_; }
  const std::vector<std::shared_ptr<SyncPeer>>& GetPeers() const { return peers_; }
  virtual std::shared_ptr<SyncPeer> FindPeer(const PeerID& peer) const;
  // Null while stopped, or without a maker of discovery objects.
  FolderDiscovery* GetDiscovery() const { return discovery_.get(); }
  const std::shared_ptr<FolderJournal>& GetJournal() const { return journal_; }
  // Null while the folder waits for an invitation.
  const std::shared_ptr<SyncFilesController>& GetFilesController() const { return controller_; }
  // Gives a folder object a controller of the caller's (tests of the core).
  void SetFilesController(std::shared_ptr<SyncFilesController> controller) { controller_ = std::move(controller); }
  void SetDeleteToTrash(bool on);
  bool GetDeleteToTrash() const { return delete_to_trash_; }

  // ---- status and statistics -------------------------------------------------
  qstring GetStatusText() const;
  // The synced files: count and total size (cached until the files change).
  void RuzOzuredFilesStat(int64_t* count, int64_t* size);
  // All files of the index, and the archived ones.
  void GetFilesStat(int64_t* count, int64_t* size) const;
  void GetArchiveStat(int64_t* count, int64_t* size) const;
  const Statistics& GetStatistics() const { return statistics_; }
  // Six transfer counters: the manager sums the first four and keeps the
  // largest of the last two.
  virtual void GetTransferStatus(int64_t out[6]) const;
  void SetUploadsBlocked(bool blocked) { state_.SetUploadSuspended(blocked); }
  void SetDownloadsBlocked(bool blocked) { state_.SetDownloadSuspended(blocked); }
  bool UploadsBlocked() const { return state_.IsUploadSuspended(); }
  bool DownloadsBlocked() const { return state_.IsDownloadSuspended(); }

  // ---- the folder's copy of the core listener registrations -------------
  bool AddListenerEntry(SyncCoreListener* listener, const char* name);
  bool RemoveListenerEntry(SyncCoreListener* listener);
  ListenerRegistry<SyncCoreListener>& listeners() { return listeners_; }

  // ---- FilesControllerListener: what the files controller tells ----------
  void OnRootFolderMissing() override;
  void OnLocalEntryAdded(SyncFileEntry* entry) override;
  void OnLocalEntryChanged(SyncFileEntry* entry) override;
  void OnLocalEntryRemoved(SyncFileEntry* entry) override;
  void OnLocalEntryNoticed(SyncFileEntry*) override {}
  void OnLocalEntryRenamed(SyncFileEntry*, const char*) override { synced_files_count_ = -1; }
  void OnHavePiecesChanged(SyncFileEntry*) override {}
  void OnFileWantsDownload(SyncFileEntry*) override {}
  void OnFileReceived(SyncFileEntry*) override { synced_files_count_ = -1; }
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
  void OnSelectiveModeChanged(bool selective, bool) override;

 protected:
  // Where Init and Load begin: the five tasks, unscheduled.
  void CreateTasks();
  void OpenJournal();
  // The folder defaults of the settings.
  void ApplyFolderDefaults();
  void StartDiscovery();
  void CheckEntryTime(SyncFileEntry* entry);
  int32_t Relocate(const qstring& new_path);
  int32_t Reset(const qstring& new_path);
  // The files controller tells this folder from now on.
  void AdoptController(std::shared_ptr<SyncFilesController> controller);
  // The tasks' operations; the peer exchange fills them in.
  void ConnectMorePeers() {}
  void UpdatePeersStat() {}
  void ResetFileError() {}
  bool ExpireFailedDownloads();
  bool ChangeStrategy() { return true; }
  template <typename F>
  void Tell(F&& f) {
    listeners_.Deliver(std::forward<F>(f));
  }

  int32_t priority_ = 0;
  Statistics statistics_;
  qstring requested_path_;
  qstring path_;
  std::shared_ptr<FolderKey> key_;
  int32_t access_mode_ = 0;
  bool is_service_folder_ = false;
  bool selective_sync_ = false;
  int32_t folder_type_ = kSyncFolderRegular;
  DiscoverySettings discovery_settings_;
  std::shared_ptr<ScheduledTask> connect_more_peers_task_;
  std::shared_ptr<ScheduledTask> update_peers_stat_task_;
  std::shared_ptr<ScheduledTask> reset_file_error_task_;
  std::shared_ptr<ScheduledTask> expire_failed_downloads_task_;
  std::shared_ptr<ScheduledTask> change_strategy_task_;
  std::vector<std::shared_ptr<SyncPeer>> peers_;
  KnownHosts known_hosts_;
  std::shared_ptr<SyncFilesController> controller_;
  FolderState state_;
  std::shared_ptr<FolderJournal> journal_;
  std::unique_ptr<FolderDiscovery> discovery_;
  ListenerRegistry<SyncCoreListener> listeners_;
  bool path_fixable_ = true;
  bool delete_to_trash_ = true;
  int64_t date_added_ = 0;
  int64_t last_modified_ = 0;
  int32_t synced_files_count_ = -1;
  uint64_t synced_files_size_ = 0;
  std::atomic<uint32_t> bytes_sent_counter_{0};
  std::atomic<uint32_t> bytes_received_counter_{0};
  uint64_t id_ = 0;
  int64_t highest_event_id_ = 0;
  // What the folder keeps for the parts this build cannot run yet (access
  // list, invitations, keys of later versions): written back as read.
  FolderRecord kept_;
  LastGoodFolderDictionary last_good_;
};
