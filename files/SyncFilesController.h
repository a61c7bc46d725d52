// The owner of everything this device knows about the local files of one
// synchronised folder: the entry tree (and the encrypted tree), the folder
// database, the archive, the identity file, the ignore and stream lists, the
// file-id map that recognises renames, the strategy, and the queue of entry
// jobs through which every change of an entry runs, one job at a time.
//
// All state is touched on the sync thread or by a thread holding the core
// lock; QueueJob alone may be called from any thread. Disk work goes to the
// disk I/O thread inside jobs, which read only the fixed parts (root path,
// key, journal, identity file, database, error code) there.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "files/EntryJob.h"
#include "files/FilesAvailability.h"
#include "files/FilesControllerListener.h"
#include "files/FolderIdFile.h"
#include "files/PatternList.h"
#include "files/StreamWhiteList.h"
#include "files/SyncIgnoreList.h"
#include "files/WaitingRemoteEntries.h"
#include "foundation/PathVector.h"
#include "foundation/templates.h"
#include "transfer/FileId.h"
#include "transfer/TorrentFilesController.h"

class BaseEntryJob;
class BencEntity;
class ScheduledTask;
struct SockAddr;
class DiskIOBatch;
class FilesControllerStrategy;
class FolderJournal;
class FolderKey;
class SyncDb;
class SyncEncryptedFileTree;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncFileInfo;
class SyncNode;
class SyncSerializer;
class SyncTrashFolder;
class TorrentEntry;
class TorrentEntryMessage;
class TorrentFile;

class SyncFilesController : public std::enable_shared_from_this<SyncFilesController>,
                            public PatternListCallback,
                            public TorrentFilesController {
 public:
  enum ControllerType : int32_t { kPlainController = 0, kReadOnlyController = 1, kMobileBackupController = 4 };
  // Codes of the folder's health (texts in the error table).
  static constexpr int32_t kDatabaseError = 110;
  // No strategy fits the folder's mode (a selective folder).
  static constexpr int32_t kNoStrategyError = 204;
  // Unforced saves: at most one per this many seconds unless this many
  // changes are pending (held pieces that changed count as one).
  static constexpr int64_t kSaveIntervalSeconds = 5;
  static constexpr uint32_t kSaveBatch = 1000;

  // 0 or 1: a plain controller; 4: the mobile-backup kind; else null (a
  // failed check).
  static std::shared_ptr<SyncFilesController> Create(int32_t type);

  SyncFilesController();
  // Holding the core lock: a forced save, then the archive, the database and
  // the trees go, in this order.
  ~SyncFilesController() override;
  SyncFilesController(const SyncFilesController&) = delete;
  SyncFilesController& operator=(const SyncFilesController&) = delete;

  // ---- initialisation ----------------------------------------------------
  // A new folder: a new database, ".sync", the lists, the identity file
  // (written, over another folder's when `force`), the archive, the
  // strategy; watching starts when the folder is healthy.
  virtual void Init(const qstring& root, std::shared_ptr<FolderKey> key, bool force, bool selective,
                    FilesControllerListener* listener, std::shared_ptr<FolderJournal> journal);
  // A stored folder: the same from the folder's saved settings, and its
  // entries from the database. False when no strategy fits the key.
  virtual bool ReadDatabase(const qstring& root, std::shared_ptr<FolderKey> key, const BencEntity& settings,
                            bool selective, FilesControllerListener* listener, std::shared_ptr<FolderJournal> journal);
  virtual void InitDatabase();
  virtual void OpenDatabase(const BencEntity& settings);
  virtual void CreateMetaFolder();
  virtual void InitFolderIdFile(bool force);
  virtual void LoadFolderIdFile(const BencEntity& settings);
  virtual void LoadIgnoreList();
  virtual void LoadStreamsList();
  virtual void CreateArchiveFolder();
  // Whether the volume keeps alternate streams: a stream written to a probe
  // file in ".sync" must list back with its size; the probe file goes.
  bool ProbeStreamsSupport();
  // Takes the probe's answer as the folder's.
  virtual void ProbeStreams();
  // "streams_supported" of the settings; absent: the probe decides.
  virtual void SetStreamsSupported(const BencEntity* settings);
  virtual void InitScanFlags(bool loaded);
  void SetListener(FilesControllerListener* listener);
  FilesControllerListener* GetListener() const { return listener_; }
  // Final: every later job is refused, the listener is the stub, watching
  // stops, queued jobs are destroyed (a running one finishes).
  void Shutdown();
  // The folder is removed: detached as by Shutdown, the identity file (when
  // it is the folder's own) and the database (when this object goes) are
  // deleted, and the folder on disk is tidied on the disk I/O thread; with
  // `remove_all` the whole folder is deleted.
  void Cleanup(bool remove_all);
  // The full paths of the placeholder files and ".SyncOld" copies the index
  // made: the clean-up deletes no other file of such a name.
  std::set<qstring> GetOwnLeftovers() const;

  // ---- paths and names ---------------------------------------------------
  const qstring& GetRootPath() const { return root_; }
  // The path given to the scanner and used to tell whether a path lies in
  // the folder.
  virtual const qstring& GetFsRootPath() const { return root_; }
  // "" for the root; else the part after the root and one "/".
  virtual qstring MakeRelativePath(const qstring& full_path) const;
  // The name on disk for a sync name: shortened only where it is too long.
  virtual qstring GetFsName(const qstring& name) const;
  // "<base>.Conflict<n>.<ext>" (no number for n = 0), cut to the limit with
  // its tail kept when asked.
  virtual qstring MakeConflictName(const qstring& name, int n, bool keep_tail) const;
  virtual bool CheckFsDuplicates(SyncFileEntry* entry, const qstring& full_path, const qstring& name);
  // Whether the object in the snapshot is the entry's own: the version it
  // records on disk, or its new version already put in place.
  static bool IsOwnObject(const SyncFileEntry& entry, const SyncFileInfo& at);
  virtual bool ExtraQuery() const { return false; }
  virtual bool IsMobileBackup() const { return false; }
  // The last component of the root (log lines).
  qstring GetFolderName() const;
  uint16_t GetLogId() const { return log_id_; }

  // ---- health ------------------------------------------------------------
  // 110 when the database failed, else the identity file's error (0: healthy).
  virtual int32_t GetErrorCode() const;
  // The identity file is valid (re-read when old enough or forced); when not,
  // watching stops.
  bool CheckMutexFile(bool force);
  // Once a second from the folder: recovery, error reports, deferred save.
  void Tick();

  // ---- watching ----------------------------------------------------------
  virtual void StartWatching();
  virtual void StopWatching();
  // The entry's or path's change is fed to the scanner as if it were seen.
  virtual void RescanEntry(SyncFileEntry* entry);
  virtual void RescanPath(const qstring& full_path);
  // A debounced path from the scanner: OnFsEvent with the rename check on.
  virtual bool OnWatchedPathChanged(const qstring& full_path);
  // The same for a path the watcher saw move to `moved_to`: one check looks
  // at both places, so the move is taken as a rename of the entry.
  virtual bool OnWatchedPathChanged(const qstring& full_path, const qstring& moved_to);
  virtual bool IsPathFiltered(const qstring& full_path);
  virtual void OnRootFolderEvent();
  // Changes below the root were lost: the folder is scanned again soon.
  virtual void OnMustRescan();

  // ---- scans -------------------------------------------------------------
  virtual bool IsPeriodicScanRunning() const { return periodic_scan_running_; }
  virtual bool IsTrashScanRunning() const { return trash_scan_running_; }
  virtual int64_t GetLastFullScanTime() const { return last_full_scan_time_; }
  // Queues a full scan from the root (once; nothing while one runs).
  virtual void StartPeriodicScan();
  void BeginScanJob();
  void EndScanJob();
  // Tells the listener of a full scan that has ended once nothing is left
  // to do with what it found (its last job may still be running).
  void ReportScanEndWhenIdle();
  void StartTrashScan();
  void OnTrashScanFinished(int64_t start);
  bool IsFirstPeriodicScanPending() const { return first_periodic_scan_pending_; }
  int32_t GetRunningScanJobs() const { return running_scan_jobs_; }
  // Entries the tree has on disk whose names a listing lacks get a check.
  void ProcessFileList(const qstring& folder_path, const std::set<qstring>& names);
  // The folder became an entry during the running periodic scan, which
  // queued a scan of it then: that scan lists it after the scan that found
  // it, so a walk that reaches it later need not look at it again.
  bool IsScannedAsNewFolder(const qstring& full_path) const { return new_folder_scans_.count(full_path) != 0; }

  // ---- access rechecks (managed folders) ---------------------------------
  // The folder's access list changed for these users (32-byte ids): their
  // versions are checked again, and those it no longer lets stand go to the
  // archive and leave the tree. False, nothing queued, unless the folder's
  // key is managed and holds its list.
  bool QueueRecheckFilesForUsers(const std::set<std::string>& users);
  // Takes the entry of a node without children out of the trees and the
  // database; false, nothing changed, for a node with children.
  bool RemoveEntryFromTrees(SyncNode* node);

  // ---- the job queue -----------------------------------------------------
  // Any thread; ownership of the job passes to the queue.
  void QueueJob(BaseEntryJob* job);
  // The run `ticket` has ended (its job is gone): the queue moves on at the
  // sync thread's next turn.
  void PostQueueAdvance(uint64_t ticket);
  // Handles that end (the advance message).
  void EndJob(uint64_t ticket);
  // Post-download jobs and transfer messages of unrelated paths that may run
  // at once; checks and new-entry jobs, or remote entry jobs, of unrelated
  // paths that may (one kind at a time); every other job runs alone.
  static constexpr size_t kOverlappingJobs = 8;
  static constexpr size_t kOverlappingLooks = 32;  // also remote entry jobs
  void QueueNewEntryJob(const SyncFileInfo& info, int type, const qstring& full_path);
  // A job started and not yet ended (null: none); with overlapping jobs, the
  // first of them.
  BaseEntryJob* GetCurrentJob() const { return running_.empty() ? nullptr : running_.front().job; }
  size_t RunningJobs() const { return running_.size(); }
  bool IsShuttingDown() const { return shutting_down_; }
  size_t QueuedJobs(uint32_t priority) const { return jobs_[priority].size(); }
  // Queues the job that takes every downloaded file of a selective folder
  // off this device (into the archive); true.
  bool QueueCleanDownloadedFiles();
  void ChangeOverwriteMode(bool overwrite);
  void ChangeSelectiveSyncMode(bool selective, bool second_flag);
  void ChangeRootFolder(const qstring& path);
  // Replaces the strategy (no job may be running).
  void ChangeStrategy();
  // Takes another key of the same folder and the strategy that suits it (no
  // job may be running).
  void ChangeKey(const std::shared_ptr<FolderKey>& key);
  void ReloadPatternList(PatternList* list) override;

  // ---- local changes and renames ----------------------------------------
  bool OnFsEvent(const qstring& full_path, bool rename_check);
  void ProcessFsEvent(const SyncFileInfo& path_info, const SyncFileInfo& second_info, bool rename_check);
  void OnUnknownParentEvent(const SyncFileInfo& info, SyncFileEntry* entry);
  // A NewEntryJob built `entry` (a detached entry): the strategy adds it.
  // `streams`: the object's stream listing when the caller took one, else
  // a listing job is queued.
  void OnNewFolderCreated(SyncFileEntry* entry, const SyncFileInfo* streams = nullptr);
  // What a NewEntryJob found: an object this device may not read is
  // skipped, said once until it has been read or gone, and looked at again
  // only when it changes or at a scan.
  void NoteReadability(const qstring& full_path, bool readable);
  bool RenameEntry(const qstring& source_full, const qstring& destination_full);
  void AssignFileId(SyncFileEntry* entry, const FileId& id);
  void EraseFileId(SyncFileEntry* entry);
  bool CheckFileId(SyncFileEntry* entry, const SyncFileInfo& info);
  void UpdateLockedState(SyncFileEntry* entry, const SyncFileInfo& info);
  void MarkEntryDeleted(SyncFileEntry* entry);
  // The user moved or removed the subtree's objects: nothing waits at its
  // paths any more, so no entry of it stays in error, and the listener hears
  // that each one that did recovered.
  void EndFsErrorsBelow(SyncNode* top);
  bool IsEntryIgnored(SyncFileEntry* node_entry, SyncFileEntry* entry);
  void OnIgnoreListUpdated();
  void SetEntryIgnored(SyncFileEntry* entry, bool ignored);
  void OnStreamWhiteListUpdated();
  // Lists the streams of the entry's object (nothing where the volume keeps
  // none, and nothing for a stream).
  void QueueReadStreams(SyncFileEntry* entry);
  // The streams of the entry's object from a look that listed them, else
  // from a listing job.
  void TakeStreams(SyncFileEntry* entry, const SyncFileInfo& look);
  // A listing of the file's streams: admitted names are hashed into stream
  // entries; stream entries whose attribute is gone go to the strategy.
  void ProcessStream(SyncFileEntry* file, const SyncFileInfo& listing);
  SyncFileEntry* FindFileIdHolder(const FileId& id) const;
  // Drops the map item of an id, whichever entry it names.
  void ForgetFileId(const FileId& id);
  int32_t GetLockedCount() const { return locked_count_; }

  // ---- conflict names ----------------------------------------------------
  void SetConflictName(SyncFileEntry* entry);
  // A name on disk (full path) that a remote entry job chose for its work
  // copy before its tree entry holds it: remote entry jobs run beside each
  // other, and no other entry may take the name meanwhile. Released by the
  // claimant (under the core lock, as the claim).
  void ClaimDiskPath(const qstring& full_path, const SyncFileEntry* claimant);
  void ReleaseDiskPath(const qstring& full_path, const SyncFileEntry* claimant);
  bool FixConflictName(SyncFileEntry* entry);

  // ---- entries from peers and file-system errors --------------------------
  // The entries a merge accepted from the peer whose availability index is
  // `peer`: each is applied by a remote entry job, in order. Nothing while
  // the folder cannot be identified; the folder counts as busy until the
  // merge is over (FinishBusy).
  virtual void OnFilesFromRemote(std::vector<std::unique_ptr<SyncFileEntry>>& entries, int32_t peer,
                                 const SockAddr& peer_address);
  // Whether this very version, received from the peer at `source`, already
  // waits in the queue for its job (a merge then drops the copy).
  bool IsRemoteEntryWaiting(const SyncFileEntry& received, int32_t source) const {
    return waiting_remote_.Size() != 0 && waiting_remote_.Contains(WaitingRemoteEntries::KeyOf(received, source));
  }
  // Whether a version from the peer at `source` waits at the logical path
  // or below it.
  bool IsRemoteEntryWaitingUnder(const qstring& logical_path, int32_t source) const {
    return waiting_remote_.Size() != 0 && waiting_remote_.HasUnder(source, logical_path);
  }
  WaitingRemoteEntries& GetWaitingRemote() { return waiting_remote_; }
  // Applies a tree entry to the disk again.
  void QueueFileEntryJob(SyncFileEntry* entry);
  // Makes the "FixFSErrors" task (interval "sync_fix_fs_errors_interval")
  // and asks for its first run.
  bool ScheduleTasks();
  // Asks for a run of "FixFSErrors" (it retries every entry flagged with a
  // file-system error).
  void ScheduleFixFsErrors(const char* reason);
  void OnFixFSErrors();
  void QueueFsErrorEntries();
  ScheduledTask* GetFixTask() const { return fix_task_.get(); }
  FilesAvailability& GetAvailability() { return availability_; }
  // The entries' part of the folder's availability file: the entry count,
  // each entry's info hash and availability index in node order, then the
  // table. Loading fills the stored index of each info hash and the stored
  // table; false (nothing kept) when the block is shorter than it says.
  using StoredEntryIndices = std::map<std::array<uint8_t, 20>, int32_t>;
  void SaveAvailability(Vector<uint8_t>& out) const;
  static bool LoadAvailability(const uint8_t* block, size_t length, StoredEntryIndices* entries,
                               FilesAvailability* table);

  // ---- transfers and download completion ---------------------------------
  // A peer asks for the transfer of the version with this info hash: the
  // loaded one, or one made now; null when refused (no such entry, an older
  // transfer of the file still loaded, one deleted, finishing or failed).
  TorrentFile* OnLoadTorrentRequest(const uint8_t info_hash[20]);
  // A transfer for the entry, from its stored metadata or without, started
  // and listed in the transfer session; null when the entry may have none.
  TorrentFile* GetTorrent(SyncFileEntry* entry);
  bool ShouldLoadTorrent(SyncFileEntry* entry);
  // Broken metadata is deleted and fetched again for a file not complete
  // here; a complete file is looked at again instead (null).
  TorrentFile* LoadTorrent(SyncFileEntry* entry, const Vector<uint8_t>& metadata);
  TorrentFile* CreateTorrentWithoutMeta(SyncFileEntry* entry);
  // Not deleted, and made under the folder key the folder has now.
  bool IsTorrentKeyCurrent(const TorrentFile* transfer) const;
  bool StoreTorrentMeta(SyncFileEntry* entry, const Vector<uint8_t>& metadata);
  // Gets the entry's suffix file ready: from the archive when it holds the
  // wanted content (*moved set), else an empty file. 0, or the error number
  // of the disk step that failed.
  int PreDownload(SyncFileEntry* entry, bool* moved);
  // Queues the post-download job for the download type (type 0 completes
  // at once).
  void OnTorrentFinished(SyncFileEntry* entry, TorrentFile* transfer, int download_type);
  // The end of a download's post-download work: the entry becomes complete
  // and its previous version goes to the archive on success; the folder
  // looks for more downloads either way. `placed`: what the job found at the
  // file's path right after putting it there (its streams listed where the
  // folder keeps them); when that is the entry's version it stands for the
  // check a change report would queue, else the path is checked again.
  void PostDownload(SyncFileEntry* entry, bool success, const SyncFileInfo* placed = nullptr);
  // A local snapshot `found` (hashed from disk) of a file whose entry waits
  // for its download: when it is that very version (content, size and
  // time), put in place by a download whose completion was never recorded,
  // the download is complete. False (nothing changed) otherwise.
  bool AdoptFinishedDownload(SyncFileEntry* entry, const SyncFileEntry& found);

  // What a transfer asks of the controller that made it.
  std::shared_ptr<FolderKey> GetFolderKey() const override { return key_; }
  bool GetPlaceholderProgress() const override;
  std::unique_ptr<PreDownloadStep> BeginPreDownload(const TorrentEntry& entry) override;
  // PreDownload's disk steps on the entry (or its copy). With the root and
  // the archive taken under the core lock: the disk I/O thread calls it too
  // (BeginPreDownload's step).
  int PrepareTarget(const SyncFileEntry& entry, const qstring& root, const std::shared_ptr<SyncTrashFolder>& archive,
                    bool* moved);
  void MoveOldEntry(const TorrentEntry& entry) override;
  void QueueEntryMessage(std::unique_ptr<TorrentEntryMessage> message) override;
  void StoreTorrentMeta(const uint8_t file_hash[20], const Vector<uint8_t>& metadata) override;

  // ---- busy periods ------------------------------------------------------
  void BeginBusy();
  void EndBusy();
  void FinishBusy();
  // Set while the folder is not yet usable and from a merge's hand-over of
  // entries until that merge ends: no other merge may start meanwhile.
  bool IsBusy() const { return busy_; }
  // No entry job runs or waits and no scan is under way: the tree holds
  // everything the queue had to tell.
  bool IsIdle() const {
    return running_.empty() && running_scan_jobs_ == 0 && jobs_[0].empty() && jobs_[1].empty() && jobs_[2].empty();
  }

  // ---- the database and saved state -------------------------------------
  // One more pending change, then an unforced save.
  void EntryModified();
  void SaveChangedEntries(bool forced);
  // Writes the entry at the sync thread's next turn, in one transaction with
  // the others asked for in this turn (one that is not written stays dirty
  // for the next batch). For what this device itself changed on disk to
  // match a peer's version: a process ended before the batch would take that
  // change for its user's. And for a version of this device's own (a file
  // indexed, renamed or removed), which peers may hear of at once: a process
  // ended before the batch would not know it, and a peer could send it back.
  void SaveEntrySoon(SyncFileEntry* entry);
  void SaveEntriesAskedFor();
  // Writes those of the entries that are dirty now, in one transaction (one
  // not written stays dirty for the next batch). For a change the user asked
  // for and was told is made. False when the transaction failed (true with
  // nothing to write, and without a database).
  bool SaveEntriesNow(const std::vector<SyncFileEntry*>& entries);
  // Begins the transaction of a write of entries, with the cached metadata
  // written first; false (nothing left open) on a failure.
  bool BeginEntriesTransaction();
  // The controller's keys of the folder's dictionary in the state file.
  void SaveSettings(SyncSerializer& out);
  uint32_t GetPendingChanges() const { return pending_changes_; }
  // ---- entries -----------------------------------------------------------
  void UpdateHavePieces(SyncFileEntry* entry);
  void UpdateEncryptedTreeEntry(SyncFileEntry* entry);
  SyncFileEntry* FindEntry(const qstring& relative_path) const;
  SyncFileEntry* GetEntryByPath(const qstring& relative_path) const;
  SyncFileEntry* FindEntryByPathComponents(const PathVector& components) const;
  SyncFileEntry* FindEntryByComponents(const PathVector& components) const;
  SyncFileEntry* FindEntryByInfoHash(const uint8_t info_hash[20]) const;
  // (count, total size) of files: complete here; existing; existing but not
  // complete here.
  void GetDownloadedFilesStats(int64_t* count, int64_t* size) const;
  void GetExistingFilesStats(int64_t* count, int64_t* size) const;
  void GetPendingFilesStats(int64_t* count, int64_t* size) const;
  void GetArchiveStats(int64_t* count, int64_t* size) const;

  // ---- parts the strategy and the jobs use -------------------------------
  SyncFileEntryTree* GetTree() const { return tree_.get(); }
  SyncEncryptedFileTree* GetEncryptedTree() const { return encrypted_tree_.get(); }
  const std::shared_ptr<FolderKey>& GetKey() const { return key_; }
  const std::shared_ptr<FolderJournal>& GetJournal() const { return journal_; }
  SyncDb* GetDatabase() const { return db_.get(); }
  SyncTrashFolder* GetArchive() const { return archive_.get(); }
  SyncIgnoreList& GetIgnoreList() { return ignore_list_; }
  StreamWhiteList& GetStreamWhiteList() { return stream_list_; }
  FolderIdFile& GetIdFile() { return id_file_; }
  const std::shared_ptr<FilesControllerStrategy>& GetStrategy() const { return strategy_; }
  bool IsSelective() const { return selective_; }
  bool GetOverwrite() const { return overwrite_; }
  // For a strategy that always overwrites (the flag is saved as it stands).
  void SetOverwriteFlag(bool on) { overwrite_ = on; }
  // Selected entries carrying the invalidated flag, as the strategy counts
  // them; `tell`: the folder hears the new value.
  int32_t GetInvalidatedCount() const { return invalidated_count_; }
  void SetInvalidatedCount(int32_t count, bool tell);
  // Counts them again from the tree; the folder hears a changed value.
  void RecountInvalidatedFiles();
  // The next archive scan runs without waiting for its interval.
  void ForgetLastFullScan() { last_full_scan_time_ = 0; }
  bool StreamsSupported() const { return streams_supported_; }
  int32_t GetControllerType() const { return type_; }
  void SetControllerType(int32_t type) { type_ = type; }
  const FileId& GetRootFileId() const { return root_file_id_; }
  const qstring& GetDatabasePath() const { return db_path_; }
  // A journal line (nothing without a journal).
  template <typename... A>
  void Journal(const char* fmt, const A&... args);

 protected:
  friend class ChangeSelectiveSyncModeMessage;
  friend class ChangeOverwriteModeMessage;
  friend class ReloadPatternListMessage;
  friend class ChangeRootFolderMessage;
  friend class StartPeriodicScanMessage;

  // Starts the next jobs: one when none runs, or the next overlapping ones
  // while only overlapping ones run (the queue's steps 3 to 12).
  void RunNextJob();
  bool MayStart(const BaseEntryJob& job) const;
  void SetupJob(BaseEntryJob* job, const char* queue_sizes, uint64_t ticket);
  // Shared by Init and ReadDatabase: listener, root, key, tree, mode, journal.
  void SetUp(const qstring& root, std::shared_ptr<FolderKey> key, bool selective, FilesControllerListener* listener,
             std::shared_ptr<FolderJournal> journal);
  void LoadEntries();
  // Forgets the entry's held pieces; the folder hears of a change.
  void ResetEntryPieces(SyncFileEntry* entry);
  void ReportIdFileError();
  // Sibling nodes of the entry's node (or of the node at its path).
  SyncNode* NodeOf(SyncFileEntry* entry) const;
  // The batch of the sync thread's completions; false when no disk I/O
  // thread hands work back to it.
  bool EnsureBatch();
  // The steps of ProcessFsEvent. The entry's object is as recorded (its file
  // id brought up to date): true when that ends the event (a folder whose id
  // changed is scanned, the streams read again).
  bool TakeUnchangedObject(SyncFileEntry* entry, const SyncFileInfo& info);
  // The object changed: a file-system error flag is cleared, the loaded
  // transfer dropped, the locked state taken from the snapshot.
  void NoteChangedOnDisk(SyncFileEntry* entry, const SyncFileInfo& info);
  // The path could not be read: a locked object is skipped; one that is gone
  // is a removal, or a rename when `moved_to` holds it.
  void OnPathGone(const SyncFileInfo& gone, const SyncFileInfo& moved_to, SyncFileEntry* entry);
  // The entry's object now at `moved_to`: a rename the strategy takes, else a
  // removal (and a new object when it is inside the folder).
  void OnMovedAway(const SyncFileInfo& gone, const SyncFileInfo& moved_to, SyncFileEntry* entry);
  // Another entry holds the snapshot's file id: its source is looked at
  // together with this path; true when that was queued.
  bool RepostRenameSource(const SyncFileInfo& info, SyncFileEntry* entry);

  int32_t type_ = kPlainController;
  std::unique_ptr<SyncFileEntryTree> tree_;
  std::unique_ptr<SyncEncryptedFileTree> encrypted_tree_;
  qstring root_;
  std::shared_ptr<SyncTrashFolder> archive_;
  std::shared_ptr<FolderKey> key_;
  FileId root_file_id_;
  int64_t last_full_scan_time_ = 0;
  int32_t running_scan_jobs_ = 0;
  int32_t busy_depth_ = 0;
  uint32_t pending_changes_ = 0;
  int64_t last_save_time_ = 0;
  std::vector<PathVector> save_soon_;  // SaveEntrySoon's, by path
  int32_t locked_count_ = 0;
  FilesAvailability availability_;
  FolderIdFile id_file_;
  std::unique_ptr<SyncDb> db_;
  qstring db_path_;
  int32_t last_db_error_ = 0;
  bool busy_ = true;
  bool first_periodic_scan_pending_ = false;
  bool periodic_scan_running_ = false;
  bool scan_end_unreported_ = false;
  // Folders scanned as new while the periodic scan runs (see IsScannedAsNewFolder).
  std::set<qstring> new_folder_scans_;
  bool trash_scan_running_ = false;
  bool selective_ = false;
  bool overwrite_ = false;
  int32_t invalidated_count_ = 0;
  bool shutting_down_ = false;
  bool streams_supported_ = false;
  bool watching_ = false;
  int32_t periodic_scan_jobs_ = 0;
  // Names of stream files the archive clean-up keeps.
  std::set<qstring> stream_store_names_;
  // Objects skipped as unreadable, by full path (each said once).
  std::set<qstring> unreadable_paths_;
  SyncIgnoreList ignore_list_;
  StreamWhiteList stream_list_;
  FilesControllerListener* listener_;
  std::shared_ptr<FilesControllerStrategy> strategy_;
  std::shared_ptr<FolderJournal> journal_;
  std::map<FileId, SyncFileEntry*> file_ids_;
  std::map<qstring, const SyncFileEntry*> claimed_disk_paths_;
  std::unique_ptr<DiskIOBatch> batch_;
  // Runs started and not yet ended, with what was known when each started
  // (its job may be gone before the end is handled).
  struct RunningJob {
    uint64_t ticket;
    BaseEntryJob* job;
    qstring scope;
    BaseEntryJob::Overlap kind;
  };
  std::vector<RunningJob> running_;
  uint64_t last_ticket_ = 0;
  bool starting_ = false;
  std::deque<BaseEntryJob*> jobs_[3];
  WaitingRemoteEntries waiting_remote_;
  int32_t last_id_file_error_ = 0;
  uint16_t log_id_ = 0;
  std::shared_ptr<ScheduledTask> fix_task_;
};

#include "files/FolderJournal.h"

template <typename... A>
void SyncFilesController::Journal(const char* fmt, const A&... args) {
  if (journal_) journal_->Write(fmt, args...);
}
