// One synchronised folder of this device: the local directory, the key that
// names it, its run state, its peers and the exchange of state with them
// (who drives it, the per-peer tasks, the requests it sends and answers, the
// merges), its files controller (which indexes the files and tells the
// folder what changed), its discovery, its journal, its scheduled tasks,
// its transfer statistics and its own copy of the core listener list. The
// core sets a folder up (Init) or restores it from the core state file
// (Load), starts, stops, pauses, ticks and saves it, and releases it at
// removal or shutdown. Everything runs on the sync thread under the core
// lock, except the traffic counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "files/FilesControllerListener.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "foundation/templates.h"
#include "net/TcpSocket.h"
#include "runtime/ListenerRegistry.h"
#include "runtime/SyncCoreListener.h"
#include "sync/ConcurrentMergeController.h"
#include "sync/DiscoverySettings.h"
#include "sync/FolderInvitations.h"
#include "sync/FolderRecord.h"
#include "sync/FolderState.h"
#include "sync/KnownHosts.h"
#include "sync/RefusedEntries.h"
#include "sync/StoredAccessList.h"
#include "sync/SyncDiscovery.h"
#include "sync/SyncFolderMergeController.h"
#include "sync/SyncPeer.h"
#include "sync/SyncTcpReq.h"
#include "transfer/TrafficStatListener.h"

class FolderDiscovery;
class FolderJournal;
class FolderUser;
class FolderUsersController;
class FolderKey;
class ManagedFolderKey;
class PeerID;
class ScheduledTask;
class SyncFileEntryTree;
class SyncFilesController;
class SyncFolderDownloads;
class TorrentFile;
class SyncSerializer;

// Folder types of the core state file.
enum SyncFolderType : int32_t {
  kSyncFolderRegular = 0,
  kSyncFolderMaster = 1,
};

// Category of the folder's log lines.
constexpr uint32_t kFolderLogMask = 0x8000;

// Which task a folder gives a peer: the device with the greater (or equal)
// id drives the merges; the other only tells it of changes, and only over a
// tunnel (the one transport that can carry a request back to the driver).
enum class PeerTaskKind { kNone, kSyncState, kStateNotify };
PeerTaskKind ChoosePeerTask(const PeerID& own, const PeerID& peer, int32_t transport);

// The places of a folder's transfer counters (`SyncFolder::GetTransferStatus`):
// bytes to fetch and to send, the download and upload rates, and the two
// times left.
enum TransferStatusIndex : int {
  kTransferBytesToDownload = 0,
  kTransferBytesToUpload = 1,
  kTransferDownloadRate = 2,
  kTransferUploadRate = 3,
  kTransferDownloadEta = 4,
  kTransferUploadEta = 5,
};

class SyncFolder : public SyncTcpReqCallback,
                   public SyncDiscoveryCallback,
                   public FilesControllerListener,
                   public TrafficStatListener,
                   public FolderACLListener,
                   public IPrioritized {
 public:
  // Transfer statistics (bytes, bytes per second, seconds).
  struct Statistics {
    uint64_t bytes_to_download = 0;
    uint64_t bytes_to_upload = 0;
    uint64_t download_speed = 0;
    uint64_t upload_speed = 0;
    int64_t download_eta = 0;
    int64_t upload_eta = 0;
    // Payload bytes received and sent since the folder was loaded.
    uint64_t bytes_received = 0;
    uint64_t bytes_sent = 0;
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
  // A new managed folder of this user: as Init with the key the core made
  // (its list attached) and a new files controller; error 201 when the key
  // carries no list.
  void InitManaged(const qstring& path, const qstring& requested_path, std::shared_ptr<ManagedFolderKey> key,
                   ListenerRegistry<SyncCoreListener>& listeners, const InitOptions& options);
  // A folder made from a share link, waiting for its invitation to be
  // approved: the directory checks (a non-empty directory is 105 whatever
  // the key), the invitation key as its key, its invitation, announced to
  // the listeners. No files controller and no discovery until the key
  // arrives. GetError tells.
  void InitInvited(const qstring& path, const qstring& requested_path, const InvitedFolderParams& params,
                   ListenerRegistry<SyncCoreListener>& listeners, bool skip_empty_check);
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
  // The interface's flags of the folder ("folderExData"), kept with its record.
  BencEntity& GetUIData() { return kept_.folder_ex_data; }
  // The folder's error, else the files controller's.
  int32_t GetError() const;

  // ---- invitations -----------------------------------------------------------
  // Null without a registered maker of invitations.
  FolderInvitations* GetInvitations() const { return invitations_.get(); }
  // The folder's invitations, made on first use (null without a maker).
  FolderInvitations* EnsureInvitations();
  // Takes an invitation issued elsewhere for this folder (a record of the
  // user's brought it): a managed folder without an authority certificate
  // takes none; an active one starts and the state file is saved soon.
  // True when it was taken.
  bool AddMasterInvite(const std::shared_ptr<MasterInvite>& invite);
  // A share link with a new invitation of this folder; empty on failure.
  qstring GenerateLink(int32_t access, int64_t expiry_seconds, int32_t click_limit, int32_t approval_kind,
                       bool app_form, int32_t option);
  // The key an invitation brought: the folder becomes a running folder with
  // it (its files controller, its discovery; a managed key brings its
  // list). False, and the folder keeps waiting, when the folder does not
  // wait for a key any more, the key is unusable or its share is another
  // folder's, or the files controller reports an error.
  bool TakeInvitedKey(const std::shared_ptr<FolderKey>& key);
  // A managed folder whose key holds no authority certificate can grant
  // nothing.
  bool CanIssueInvitations() const;
  // The files controller has indexing work queued or running.
  bool IsIndexing() const;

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
  // The user's records joined two ids of this folder: it takes the other.
  void SetId(uint64_t id) { id_ = id; }
  const qstring& GetPath() const { return path_; }
  const qstring& GetRequestedPath() const { return requested_path_; }
  // The last component of the path.
  qstring GetName() const;
  const std::shared_ptr<FolderKey>& GetKey() const { return key_; }
  // Another text key of this folder (read-only in place of read-write, or
  // the reverse): the folder and its files controller take it with the
  // strategy that suits it. True when taken now; false while a job runs or
  // a merge is applied, and the folder's strategy task takes it once the
  // controller is free. A key of another folder or kind changes nothing.
  bool ChangeKeyKind(const std::shared_ptr<FolderKey>& key);
  // A managed folder's access list (null for other folders, or while the
  // saved list did not load; then its saved form is written back as read).
  const std::shared_ptr<StoredAccessList>& GetAccessList() const { return access_list_; }
  // The folder becomes the list's listener (and stops being the old one's).
  void SetAccessList(std::shared_ptr<StoredAccessList> list);
  // A fresh users controller of a managed folder with its list; null for
  // other folders.
  std::shared_ptr<FolderUsersController> GetUsersController();
  // Sets the user's access type through a fresh controller; true when it
  // acted (this device is an owner, the type is one of 1 to 4 and differs).
  bool SetUserAccess(const std::shared_ptr<FolderUser>& user, int type);
  // FolderACLListener: the list's hash changed (peers whose user lost its
  // access are forgotten, every peer merges the change), and the users a
  // merge changed (their files are checked again; a change of this device's
  // own user may change what the folder may do).
  void OnACLChanged() override;
  void OnACLUsersChanged(const std::set<std::string>& users) override;
  // The key's share id; empty without a key.
  Vector<uint8_t> GetShareId() const;
  uint16_t GetLogId() const;
  // This device may change the folder.
  bool IsWritable() const;
  int32_t GetAccessMode() const { return access_mode_; }
  // Files changed on this device that are not the folder's (a folder whose
  // key cannot sign keeps them aside), as the files controller counts them.
  int32_t GetInvalidatedFilesCount() const { return invalidated_files_; }
  // Files whose download failed here (one that cannot be written, …), and
  // entries whose disk work failed (a folder, link or empty file not made, a
  // removal or a move to the archive not done): path on disk -> the cause.
  // A download's leaves the list once the file arrives or is removed, the
  // disk work's once it is done, the path changes on disk or the entry goes;
  // at most kMaxFileErrors are kept (the paths come from peers).
  static constexpr size_t kMaxFileErrors = 100;
  struct FileError {
    qstring text;
    bool download = true;  // else the entry's disk work failed
  };
  // News of a changed tree (this side's settled entries, a peer's notice)
  // runs a peer's task at once, but not twice within this many milliseconds.
  static constexpr int64_t kNewsGapMs = 100;
  const std::map<qstring, FileError>& GetFileErrors() const { return file_errors_; }
  void NoteFileError(const qstring& path, const qstring& text, bool download = true);
  void ClearFileError(const qstring& path) { file_errors_.erase(path); }
  virtual int32_t GetFolderType() const { return kSyncFolderRegular; }
  bool IsServiceFolder() const { return is_service_folder_; }
  bool IsSelectiveSync() const { return selective_sync_; }
  // Waits for an invitation to be approved (an invitation key, no files).
  bool IsWaitingForInvitation() const;
  // The value the manager orders its folders by, highest first.
  int32_t GetPriority() const { return priority_; }
  void SetPriority(int32_t priority) { priority_ = priority; }
  int64_t GetDateAdded() const { return date_added_; }
  int64_t GetLastModified() const { return last_modified_; }
  int64_t GetHighestEventId() const { return highest_event_id_; }
  DiscoverySettings& GetDiscoverySettings() { return discovery_settings_; }
  KnownHosts& GetKnownHosts() { return known_hosts_; }
  const KnownHosts& GetKnownHosts() const { return known_hosts_; }
  const std::vector<std::shared_ptr<SyncPeer>>& GetPeers() const { return peers_; }
  virtual std::shared_ptr<SyncPeer> FindPeer(const PeerID& peer) const;

  // ---- peers and the exchange of state ------------------------------------
  // Discovery reached a peer (transport: 0 relay, 1 tunnel, 2 TCP, 3 zRT,
  // 4 zRT2; version major << 24 | minor << 16 | build).
  void OnPeerFound(const PeerID& id, const SockAddr& address, int32_t transport, bool direct, uint32_t version,
                   const Vector<uint8_t>& user_id) override;
  // The carrier and route of the tunnel that reaches a found peer.
  void OnPeerRoute(const PeerID& id, int32_t carrier, PeerRoute route) override;
  void OnPeerLost(const PeerID& id) override;
  // Only kind 2 (the peer's access certificate was revoked) is handled.
  void OnPeerConnError(const PeerID& id, int32_t kind) override;
  // SyncTcpReqCallback: a message of one of the folder's requests (the empty
  // value: its stream ended), and an outgoing request that connected.
  void OnRequest(SyncTcpReq* request, BencEntity& message) override;
  void OnConnected(SyncTcpReq* request) override;
  // The bodies of the per-peer tasks "StateNotify" and "SyncState"; false
  // asks for another run a second later.
  bool SendStateNotifyToPeer(std::weak_ptr<SyncPeer> peer);
  bool SyncStateWithPeer(std::weak_ptr<SyncPeer> peer);
  // Ends a request of a merge (or one that never became one).
  void FinishStateSync(SyncTcpReq* request);
  // Once a second: every reachable peer's task on the 10-second grid (600
  // seconds for tunnel peers).
  void ScheduleStateSyncWithPeers();
  // Once a second: when changed entries have settled (the files controller
  // has dealt with them, or a second passed without another change) and the
  // tree differs from the last time, every peer's task and the connecting of
  // files run without waiting out their intervals.
  void MergeWhenEntriesSettled();
  // The settling itself: every peer's task and the connecting of files run
  // soon when the tree differs from the last time.
  void TellPeersEntriesSettled();
  // Removes peers not seen for "peer_expiration_days".
  void ExpirePeers();
  // The estimates of what is left to move with each peer, and the folder's
  // totals (body of the task "UpdatePeersStat").
  void UpdatePeersStat();
  // A peer's pieces of an entry go into the availability table.
  void UpdatePeerFileInfo(SyncPeer& peer, SyncFileEntry& entry, int32_t have_count, const uint8_t* bitfield,
                          size_t bitfield_length);
  // Seconds between runs of the per-peer tasks.
  virtual int32_t GetStateNotifyInterval() const;
  virtual int32_t GetStateSyncInterval() const { return GetStateNotifyInterval(); }
  // What the folder's requests and its discovery hold: a reference that dies
  // with the folder.
  std::weak_ptr<SyncTcpReqCallback> GetCallbackTarget() const { return callback_target_; }
  ConcurrentMergeController& GetMergeGate() { return merge_gate_; }
  // Merges with a merge controller running now.
  size_t RunningMergeCount() const { return merges_.size(); }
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
  // TrafficStatListener (any thread): payload bytes moved for this folder.
  void OnBytesSent(uint32_t count) override;
  void OnBytesReceived(uint32_t count) override;
  // Once a second: the speeds as means of the last ten seconds, and the
  // times left.
  void UpdateStatistics();
  // Six transfer counters (the indexes below): the manager sums the first
  // four and keeps the largest of the last two.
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
  void OnLocalEntryRenamed(SyncFileEntry* entry, const char* old_path) override;
  void OnHavePiecesChanged(SyncFileEntry* entry) override;
  void OnFileWantsDownload(SyncFileEntry* entry) override;
  void OnFileReceived(SyncFileEntry* entry) override;
  void OnDownloadFailed(SyncFileEntry* entry, const char* text) override;
  void OnEntryFailed(SyncFileEntry* entry, const char* text) override;
  void OnEntryRecovered(SyncFileEntry* entry) override;
  void OnOldVersionArchived(SyncFileEntry* entry, const char* archived_path) override;
  void OnConflictNameSet(SyncFileEntry* entry) override;
  void OnRemoteEntryAdded(SyncFileEntry* entry) override;
  void OnRemoteEntryChanged(SyncFileEntry* entry) override;
  void OnRemoteEntryRemoved(SyncFileEntry* entry) override;
  void OnRemoteEntrySeen(SyncFileEntry* entry) override;
  void OnBusyBegin() override;
  void OnBusyEnd() override;
  void OnFullScanFinished() override;
  void OnTransferStateChanged(SyncFileEntry* entry, uint8_t state) override;
  void OnEntryLocked(SyncFileEntry* entry, bool locked) override;
  void OnInvalidatedCountChanged(int32_t count) override;
  void OnFolderError(int32_t code) override;
  void ConnectFilesToPeer(SyncPeer* peer) override;
  void OnSelectiveModeChanged(bool selective, bool) override;

  // ---- downloads -------------------------------------------------------------
  // A connection of one of the folder's transfers ended (entry and peer as
  // the transfer knew them).
  void OnPeerDisconnected(SyncFileEntry* entry, const PeerID& peer, bool failed, const char* reason);
  // The file's transfer served its last connection and holds the whole file.
  void OnServedAndIdle(SyncFileEntry* entry);
  // A peer asks for one of the folder's files by info hash: its transfer
  // object, loaded now when needed; null when the folder may not upload.
  virtual TorrentFile* OnLoadTorrentRequest(const uint8_t info_hash[20]);
  // Null before Init or Load.
  SyncFolderDownloads* GetDownloads() const { return downloads_.get(); }

 protected:
  // Init's steps; `existing_content` lets the files controller take over
  // another folder's identity file.
  void SetUp(const qstring& path, const qstring& requested_path, std::shared_ptr<FolderKey> key,
             ListenerRegistry<SyncCoreListener>& listeners, const InitOptions& options, bool existing_content);
  // Where Init and Load begin: the five tasks, unscheduled.
  void CreateTasks();
  void OpenJournal();
  // The folder defaults of the settings.
  void ApplyFolderDefaults();
  void StartDiscovery();
  void CheckEntryTime(SyncFileEntry* entry);
  // The steps the files controller's handlers share: the tree changed (every
  // peer hears of it), a local change, a change from a peer.
  void OnTreeChanged();
  void OnLocalChange(SyncFileEntry* entry);
  // A local change, the listeners' file event when the entry is a file, and
  // the check of its modification time.
  using LocalFileEvent = void (SyncCoreListener::*)(const char*, SyncFolder*);
  void OnLocalFileEvent(SyncFileEntry* entry, LocalFileEvent event);
  void OnRemoteChange(SyncFileEntry* entry, bool stats_stale);
  void RaiseLastModified(int64_t time);

  // ---- the seconds tick, step by step ------------------------------------
  virtual void TickKnownHosts();
  virtual void TickStateSync();
  virtual void UnloadInactiveTorrents();
  virtual void TickFilesController();
  virtual void ExpireInvites();
  virtual void TickExpirePeers();
  virtual void TickStatistics();
  virtual void TickSlaveInvite();
  virtual void TickMasterInvites();
  virtual void CheckDiskSpace();
  virtual void ForgetTooLargeEntry();
  virtual void TickFolderPath();

  // ---- peers and merges ----------------------------------------------------
  // The peer's task by the tie-break, when it has none yet.
  PeerTaskKind GiveTask(const std::shared_ptr<SyncPeer>& peer, int32_t transport);
  void SortPeers();
  void ScheduleAllPeerTasks(const char* reason);
  // The tree a merge with this request uses (the encrypted one for a peer
  // that stores the folder encrypted); null when it is missing.
  SyncFileEntryTree* MergeTree(SyncTcpReq* request, bool* encrypted) const;
  // A merge controller for the request, kept until the merge ends.
  SyncFolderMergeController* StartMerge(SyncTcpReq* request, SyncFileEntryTree* tree, bool encrypted, int32_t role,
                                        const std::shared_ptr<SyncPeer>& peer, bool want_pieces);
  SyncFolderMergeController* FindMerge(SyncTcpReq* request) const;
  // The merge gate gave a request up: its merge is forgotten.
  void DropMerge(SyncTcpReq* request);
  void SendIdAndPeers(SyncTcpReq* request);
  void OnIdMessage(SyncTcpReq* request, BencEntity& message);
  void OnPeersMessage(BencEntity& message);
  void OnStateNotify(SyncTcpReq* request, BencEntity& message);
  void OnMergeMessage(SyncTcpReq* request, BencEntity& message, const char* m);
  // Reads the peer's have-pieces list at the end of a merge; false when it
  // cannot be read.
  bool ReadHavePieces(SyncPeer& peer, SyncFolderMergeController& mc, SyncFileEntryTree& tree);
  // "SF[%04X] [%04X]: " with the peer tag and the line.
  template <typename... A>
  void PeerLog(const PeerID& peer, const char* fmt, const A&... args) const;
  int32_t Relocate(const qstring& new_path);
  int32_t Reset(const qstring& new_path);
  // Ends the folder's transfers in the session: their connections close and
  // their files are released, so nothing moves for a folder that is paused,
  // stopped, moved or removed.
  void RemoveTransfers();
  // The files controller tells this folder from now on.
  void AdoptController(std::shared_ptr<SyncFilesController> controller);
  // The tasks' operations; the download scheduling fills them in.
  void ConnectMorePeers();
  void ResetFileError();
  bool ExpireFailedDownloads();
  // A managed folder's strategy follows its own user's write entry (body of
  // the task "ChangeStrategy"); false asks for another run a second later.
  bool ChangeStrategy();
  // Takes the pending key when the controller is free; false: not yet.
  bool TakePendingKey();
  // Restores a managed folder's list from its saved form.
  void LoadAccessList(const BencEntity& saved);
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
  int32_t invalidated_files_ = 0;
  std::map<qstring, FileError> file_errors_;
  bool is_service_folder_ = false;
  bool selective_sync_ = false;
  int32_t folder_type_ = kSyncFolderRegular;
  DiscoverySettings discovery_settings_;
  std::shared_ptr<ScheduledTask> connect_more_peers_task_;
  std::shared_ptr<ScheduledTask> update_peers_stat_task_;
  std::shared_ptr<ScheduledTask> reset_file_error_task_;
  std::shared_ptr<ScheduledTask> expire_failed_downloads_task_;
  std::shared_ptr<ScheduledTask> change_strategy_task_;
  // A key of the other kind waiting for the files controller to be free.
  std::shared_ptr<FolderKey> pending_key_;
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
  // Entries changed (locally or from a peer) since the last settling, and
  // the tree hash then.
  bool entries_changed_ = false;
  // Entries changed since the last seconds tick.
  bool entries_changing_ = false;
  uint8_t settled_root_[20] = {};
  uint64_t synced_files_size_ = 0;
  std::atomic<uint32_t> bytes_sent_counter_{0};
  std::atomic<uint32_t> bytes_received_counter_{0};
  std::deque<uint64_t> upload_history_;
  std::deque<uint64_t> download_history_;
  // Requests reach the folder only through this (no-op deleter); reset
  // first in the destructor.
  std::shared_ptr<SyncTcpReqCallback> callback_target_;
  ConcurrentMergeController merge_gate_;
  // The merge controller of each request with a running merge; the hold
  // keeps the request (and so its address as the key) alive until the merge
  // ends.
  struct Merge {
    explicit Merge(SyncTcpReq* request) : hold(request) {}
    TcpSocketHold hold;
    std::unique_ptr<SyncFolderMergeController> controller;
    SyncFileEntryTree* tree = nullptr;
  };
  std::map<SyncTcpReq*, std::unique_ptr<Merge>> merges_;
  // Peer entries no merge could make, reported once each.
  RefusedEntries refused_entries_;
  uint64_t id_ = 0;
  int64_t highest_event_id_ = 0;
  // What the folder keeps for the parts this build cannot run yet (access
  // list, invitations, keys of later versions): written back as read.
  FolderRecord kept_;
  std::shared_ptr<StoredAccessList> access_list_;
  LastGoodFolderDictionary last_good_;
  std::unique_ptr<FolderInvitations> invitations_;
  // The download scheduling; made with the tasks.
  friend class SyncFolderDownloads;
  std::unique_ptr<SyncFolderDownloads> downloads_;
};

// The folder's lines about one peer; written by default, like every line of
// the exchange with peers.
template <typename... A>
void SyncFolder::PeerLog(const PeerID& peer, const char* fmt, const A&... args) const {
  if (!log_info_wanted(kFolderLogMask)) return;
  qstring line("SF[%04X] [%04X]: ");
  line += fmt;
  log_info(kFolderLogMask, line.c_str(), GetLogId(), peer.GetShortId(), args...);
}
