// What the folder makes of what its files controller and its transfers tell
// it (see SyncFolder.h): core-listener events, runs of its tasks, its
// statistics, and the seconds tick.
#include "files/SyncFileEntry.h"
#include "files/SyncFilesController.h"
#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "runtime/CoreLock.h"
#include "runtime/ScheduledTask.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/FolderDiscovery.h"
#include "sync/FolderHistory.h"
#include "sync/FolderState.h"
#include "sync/PeerID.h"
#include "sync/SyncFolder.h"
#include "sync/SyncFolderDownloads.h"

namespace {

// A null entry counts as no file, so callers may pass what the files controller hands them without
// checking it first.
bool is_file(const SyncFileEntry* entry) { return entry && entry->GetType() == SyncFileEntry::kFile; }

// Dereferences the entry, so it is only called after is_file has held.
PeerID owner_of(const SyncFileEntry* entry) { return PeerID(entry->GetOwner()); }

// Integer mean, truncated: {3, 4} gives 3 (7 / 2). An empty history gives 0 rather than dividing
// by zero.
uint64_t mean(const std::deque<uint64_t>& values) {
  if (values.empty()) return 0;
  uint64_t sum = 0;
  for (uint64_t v : values) sum += v;
  return sum / values.size();
}

}  // namespace

// ---------------------------------------------------------------------------
// Steps the handlers share

void SyncFolder::OnTreeChanged() {
  // Both the statistics task and the listeners hear of every tree change, local or remote, and of
  // changes to the pieces held.
  if (update_peers_stat_task_) update_peers_stat_task_->Schedule("OnLocalTreeChanged");
  Tell([this](SyncCoreListener* l) { l->OnLocalTreeChanged(this); });
  // Every peer hears of it now: the driving side merges, the other sends
  // its notice.
  ScheduleAllPeerTasks("OnLocalTreeChanged");
}

// Keeps last_modified_ from going back: holding 200, a time of 100 leaves it at 200, and 300
// raises it.
void SyncFolder::RaiseLastModified(int64_t time) {
  if (time > last_modified_) last_modified_ = time;
}

void SyncFolder::OnLocalChange(SyncFileEntry* entry) {
  OnTreeChanged();
  entries_changed_ = entries_changing_ = true;
  // -1 marks the synced file count as not known; local changes always do this, remote ones only
  // when the caller says the statistics are stale.
  synced_files_count_ = -1;
  // A null entry still marks the tree changed, but has no time to raise.
  if (entry) RaiseLastModified(entry->GetTime());
  // What kept a download out of a folder may be gone with the change.
  if (downloads_ && entry && entry->GetType() == SyncFileEntry::kFolder)
    downloads_->decisions().ForgetFailuresBelow(entry->GetPath().c_str());
}

void SyncFolder::OnRemoteChange(SyncFileEntry* entry, bool stats_stale) {
  OnTreeChanged();
  entries_changed_ = entries_changing_ = true;
  // New remote entries may be downloads, so the task that connects peers and starts downloads is
  // scheduled.
  if (connect_more_peers_task_) connect_more_peers_task_->Schedule("OnGotNewFilesFromRemote");
  if (stats_stale) synced_files_count_ = -1;
  if (entry) RaiseLastModified(entry->GetTime());
}

void SyncFolder::CheckEntryTime(SyncFileEntry* entry) {
  // Only a time ahead of the clock by more than sync_max_time_diff is reported: with 600, at 1000
  // an mtime of 1700 gives 1100 > 1000 and is reported, 1500 is not.
  if (entry->GetMTime() - g_settings.sync_max_time_diff > seconds_clock())
    Tell([this, entry](SyncCoreListener* l) { l->OnInvalidModificationTime(entry, this); });
}

// ---------------------------------------------------------------------------
// The files controller's calls

void SyncFolder::OnRootFolderMissing() { FixFolderPath(true); }

// Shared by added, changed and removed: `event` is a listener member function, called on each
// listener with the file's logical path. The lambda holds `path` by reference, so it is valid only
// while this call runs.
void SyncFolder::OnLocalFileEvent(SyncFileEntry* entry, LocalFileEvent event) {
  OnLocalChange(entry);
  if (is_file(entry)) {
    qstring path = entry->GetLogicalPath();
    Tell([this, &path, event](SyncCoreListener* l) { (l->*event)(path.c_str(), this); });
  }
  CheckEntryTime(entry);
}

void SyncFolder::OnLocalEntryAdded(SyncFileEntry* entry) {
  OnLocalFileEvent(entry, &SyncCoreListener::OnLocalFileAdded);
}

void SyncFolder::OnLocalEntryChanged(SyncFileEntry* entry) {
  OnLocalFileEvent(entry, &SyncCoreListener::OnLocalFileChanged);
}

void SyncFolder::OnLocalEntryRemoved(SyncFileEntry* entry) {
  // The error of a path that is gone is dropped first, so a removed file does not stay listed as
  // failing.
  if (entry) ClearFileError(entry->GetPath());
  OnLocalFileEvent(entry, &SyncCoreListener::OnLocalFileRemoved);
}

void SyncFolder::OnLocalEntryRenamed(SyncFileEntry* entry, const char* old_path) {
  // A rename tells no listener per file; only the history hears of it, and only for files and
  // folders outside service folders. A null old path is recorded as empty.
  OnLocalChange(entry);
  if (is_service_folder_ || !entry) return;
  int type = entry->GetType();
  if (type == SyncFileEntry::kFile || type == SyncFileEntry::kFolder)
    GetFolderHistory().LocalRename(*this, *entry, old_path ? old_path : "");
}

void SyncFolder::OnHavePiecesChanged(SyncFileEntry* entry) {
  OnTreeChanged();
  // The synced count can change only when a file becomes complete or holds no piece at all; other
  // piece changes leave it.
  if (is_file(entry) && (entry->IsDownloaded() || entry->GetHaveCount() == 0)) synced_files_count_ = -1;
}

void SyncFolder::OnFileWantsDownload(SyncFileEntry*) {
  OnTreeChanged();
  synced_files_count_ = -1;
  if (!connect_more_peers_task_) return;
  // A finished download leaves the session: when the session was full, the
  // files waiting for that room start at once, not at the task's next second.
  // Otherwise a file that came in (a peer's entries being applied, maybe for
  // a while yet) starts soon, with others that come meanwhile.
  if (downloads_ && downloads_->decisions().SessionFull())
    connect_more_peers_task_->ScheduleSoon("OnFileWantsDownload", 0);
  else
    connect_more_peers_task_->ScheduleAfter("OnFileWantsDownload", kNewsGapMs);
}

// A path already listed has its error replaced even at the cap; once kMaxFileErrors paths are
// listed, errors for new paths are dropped.
void SyncFolder::NoteFileError(const qstring& path, const qstring& text, bool download) {
  auto it = file_errors_.find(path);
  if (it != file_errors_.end()) {
    it->second = FileError{text, download};
    return;
  }
  if (file_errors_.size() < kMaxFileErrors) file_errors_.emplace(path, FileError{text, download});
}

void SyncFolder::OnFileReceived(SyncFileEntry* entry) {
  OnTreeChanged();
  // Receiving an item of any type forgets the download failures noted for it, so it is not held
  // back later.
  if (downloads_ && entry) downloads_->decisions().ForgetFailures(SyncFolderDownloads::ItemOf(entry));
  if (!is_file(entry)) return;
  ClearFileError(entry->GetPath());
  synced_files_count_ = -1;
  Tell([this, entry](SyncCoreListener* l) { l->OnFileDownloadCompleted(entry, this); });
  CheckEntryTime(entry);
}

void SyncFolder::OnDownloadFailed(SyncFileEntry* entry, const char* text) {
  // A failed download goes only to the download decisions; it is not added to file_errors_ here.
  if (downloads_ && entry) downloads_->decisions().OnDownloadFailed(SyncFolderDownloads::ItemOf(entry), text);
}

void SyncFolder::OnEntryFailed(SyncFileEntry* entry, const char* text) {
  // Listed as a non-download error, so OnEntryRecovered may drop it.
  if (entry) NoteFileError(entry->GetPath(), text, false);
}

void SyncFolder::OnEntryRecovered(SyncFileEntry* entry) {
  if (!entry) return;
  // A failed download stays listed until the file arrives or goes.
  auto it = file_errors_.find(entry->GetPath());
  if (it != file_errors_.end() && !it->second.download) file_errors_.erase(it);
}

void SyncFolder::OnOldVersionArchived(SyncFileEntry* entry, const char* archived_path) {
  if (!is_service_folder_) GetFolderHistory().OldVersionArchived(*this, *entry, archived_path);
}

void SyncFolder::OnConflictNameSet(SyncFileEntry* entry) {
  Tell([this, entry](SyncCoreListener* l) { l->OnFileRenamedLocally(entry, this); });
}

void SyncFolder::OnRemoteEntryAdded(SyncFileEntry* entry) {
  // An added remote entry does not make the synced count stale, unlike a change or a removal.
  OnRemoteChange(entry, false);
  if (!is_file(entry)) return;
  PeerID owner = owner_of(entry);
  Tell([this, entry, &owner](SyncCoreListener* l) { l->OnRemoteFileAdded(entry, this, owner); });
}

void SyncFolder::OnRemoteEntryChanged(SyncFileEntry* entry) {
  OnRemoteChange(entry, true);
  if (!is_file(entry)) return;
  PeerID owner = owner_of(entry);
  Tell([this, entry, &owner](SyncCoreListener* l) { l->OnRemoteFileChanged(entry, this, owner); });
  // Remote changes of files go to the folder history, except in service folders; removals are
  // recorded below with their own check.
  if (!is_service_folder_) GetFolderHistory().RemoteChange(*this, *entry, false);
}

void SyncFolder::OnRemoteEntryRemoved(SyncFileEntry* entry) {
  OnRemoteChange(entry, true);
  if (entry) ClearFileError(entry->GetPath());
  if (!is_file(entry)) return;
  PeerID owner = owner_of(entry);
  Tell([this, entry, &owner](SyncCoreListener* l) { l->OnRemoteFileRemoved(entry, this, owner); });
  // Removals older than the folder on this device were never seen here.
  if (!is_service_folder_ && entry->GetTime() > date_added_) GetFolderHistory().RemoteChange(*this, *entry, true);
}

// A seen entry counts as a remote change without touching the statistics count.
void SyncFolder::OnRemoteEntrySeen(SyncFileEntry* entry) { OnRemoteChange(entry, false); }

void SyncFolder::OnBusyBegin() {
  Tell([this](SyncCoreListener* l) { l->OnSyncFolderBusyBegin(this); });
}

void SyncFolder::OnBusyEnd() {
  synced_files_count_ = -1;
  // The merge's entries are in: their downloads need not wait for the next
  // second's run.
  if (connect_more_peers_task_) connect_more_peers_task_->ScheduleSoon("OnBusyEnd", 0);
  // Listeners hear of the end after the count is marked stale and the download run is scheduled.
  Tell([this](SyncCoreListener* l) { l->OnSyncFolderBusyEnd(this); });
}

void SyncFolder::OnTransferStateChanged(SyncFileEntry* entry, uint8_t state) {
  // The listener gets the state only as a flag: any nonzero state is true.
  Tell([this, entry, state](SyncCoreListener* l) { l->OnFileTransferStateChanged(entry, this, state != 0); });
}

void SyncFolder::OnEntryLocked(SyncFileEntry* entry, bool locked) {
  // The event has no flag: it tells of a lock, not of its release.
  if (locked) Tell([this, entry](SyncCoreListener* l) { l->OnFileLocked(this, entry); });
}

void SyncFolder::OnInvalidatedCountChanged(int32_t count) {
  invalidated_files_ = count;
  log_info(kFolderLogMask, "SF[%04X]: %d files changed here are not the folder's", GetLogId(), count);
  Tell([this, count](SyncCoreListener* l) { l->OnInvalidatedFilesCountChanged(this, count); });
}

void SyncFolder::OnFolderError(int32_t code) {
  // The only handler here that takes the core lock itself before telling listeners.
  CoreLock lock;
  Tell([this, code](SyncCoreListener* l) { l->OnSyncFolderError(this, code); });
}

// The second flag is ignored; the listener receives the selective flag twice.
void SyncFolder::OnSelectiveModeChanged(bool selective, bool) {
  selective_sync_ = selective;
  synced_files_count_ = -1;
  Tell([this, selective](SyncCoreListener* l) { l->OnSyncFolderSelectiveSyncModeChanged(this, selective, selective); });
}

// ---------------------------------------------------------------------------
// Traffic and statistics

void SyncFolder::OnBytesSent(uint32_t count) { bytes_sent_counter_.fetch_add(count, std::memory_order_seq_cst); }

// The counters are atomic and are emptied only by UpdateStatistics, which takes each total at
// once.
void SyncFolder::OnBytesReceived(uint32_t count) {
  bytes_received_counter_.fetch_add(count, std::memory_order_seq_cst);
}

// Speeds are the mean bytes per call over the last 10 calls, one per seconds tick via
// TickStatistics. ETAs are seconds: 5,000,000 bytes left at 50,000 per second gives 100; a speed
// of 0 gives an ETA of 0.
void SyncFolder::UpdateStatistics() {
  constexpr size_t kSeconds = 10;
  // exchange reads and resets in one step, so bytes counted between a read and a reset are not
  // lost.
  const uint32_t sent = bytes_sent_counter_.exchange(0);
  const uint32_t received = bytes_received_counter_.exchange(0);
  statistics_.bytes_sent += sent;
  statistics_.bytes_received += received;
  upload_history_.push_back(sent);
  download_history_.push_back(received);
  while (upload_history_.size() > kSeconds) upload_history_.pop_front();
  while (download_history_.size() > kSeconds) download_history_.pop_front();
  statistics_.upload_speed = mean(upload_history_);
  statistics_.download_speed = mean(download_history_);
  statistics_.download_eta =
      statistics_.download_speed ? static_cast<int64_t>(statistics_.bytes_to_download / statistics_.download_speed) : 0;
  statistics_.upload_eta =
      statistics_.upload_speed ? static_cast<int64_t>(statistics_.bytes_to_upload / statistics_.upload_speed) : 0;
}

// ---------------------------------------------------------------------------
// The seconds tick

void SyncFolder::SecondsTick() {
  // Known hosts, the files controller, invites, peer expiry, statistics, disk space and the folder
  // path are ticked even while the folder is stopped; only state sync and unloading inactive
  // torrents wait for it to run.
  TickKnownHosts();
  if (!state_.IsStopped()) {
    TickStateSync();
    UnloadInactiveTorrents();
  }
  TickFilesController();
  ExpireInvites();
  TickExpirePeers();
  TickStatistics();
  TickSlaveInvite();
  TickMasterInvites();
  CheckDiskSpace();
  ForgetTooLargeEntry();
  TickFolderPath();
}

void SyncFolder::TickKnownHosts() {
  // Known hosts are handed to the discovery, so without one they are kept but not ticked.
  if (discovery_) known_hosts_.Tick(*discovery_);
}

void SyncFolder::TickStateSync() { ScheduleStateSyncWithPeers(); }

void SyncFolder::TickFilesController() {
  if (controller_) controller_->Tick();
}

void SyncFolder::TickExpirePeers() { ExpirePeers(); }

void SyncFolder::TickStatistics() {
  // Folders without a files controller and service folders keep no traffic statistics, and their
  // byte counters are not emptied here.
  if (controller_ && !is_service_folder_) UpdateStatistics();
}

void SyncFolder::TickFolderPath() {
  // While the folder cannot be opened, its path is tried again every tick, with false where a
  // missing root folder passes true.
  if (GetError() == kFolderErrorCannotOpen) FixFolderPath(false);
}
