// The files controller's life cycle, health, watching, paths and the entry
// queries (see SyncFilesController.h). The queue, the database, the local
// change handling, the scans and the conflict names have files of their own.
#include "files/SyncFilesController.h"

#include <sys/stat.h>

#include "crypto/FolderKey.h"
#include "files/EntryJob.h"
#include "files/FilesControllerStrategy.h"
#include "files/SyncDb.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesControllerMobileBackup.h"
#include "files/SyncFolderScanner.h"
#include "files/SyncTrashFolder.h"
#include "files/SyncTreeIterator.h"
#include "foundation/FileUtil.h"
#include "foundation/bencoding.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "runtime/CoreLock.h"
#include "runtime/ScheduledTask.h"
#include "runtime/SyncMessageThread.h"
#include "runtime/settings.h"
#include "transfer/DiskIOBatch.h"
#include "transfer/SyncFileInfo.h"

// One stub shared by every controller. SetListener, the constructor and Shutdown put it in place
// of a missing listener, so the code here calls listener_ without checking it for null.
FilesControllerListenerStub* FilesControllerListenerStub::Instance() {
  static FilesControllerListenerStub stub;
  return &stub;
}

// Types 0 and 1 both give the plain controller, and kMobileBackupController gives the mobile
// backup subclass. Any other type fails the assertion and yields null, so the caller must check
// the result.
std::shared_ptr<SyncFilesController> SyncFilesController::Create(int32_t type) {
  switch (type) {
    case 0:
    case 1: return std::make_shared<SyncFilesController>();
    case kMobileBackupController: return std::make_shared<SyncFilesControllerMobileBackup>();
    default: assert_failed(__FILE__, __LINE__); return nullptr;
  }
}

SyncFilesController::SyncFilesController() : listener_(FilesControllerListenerStub::Instance()) {}

// Changed entries are saved first, forced, while tree_ still exists. The parts go in a fixed order
// afterwards; the encrypted tree is released before the plain tree, whose entries its nodes refer
// to.
SyncFilesController::~SyncFilesController() {
  CoreLock lock;
  if (tree_) SaveChangedEntries(true);
  for (auto& list : jobs_) {
    for (BaseEntryJob* job : list) delete job;
    list.clear();
  }
  // The task calls back into this object: it goes first, under the lock.
  fix_task_.reset();
  archive_.reset();
  db_.reset();
  encrypted_tree_.reset();
  tree_.reset();
  lock.Unlock();
}

void SyncFilesController::SetListener(FilesControllerListener* listener) {
  listener_ = listener ? listener : FilesControllerListenerStub::Instance();
}

// A controller without a key gets an empty read-only id, so its log id is made from zero bytes.
void SyncFilesController::SetUp(const qstring& root, std::shared_ptr<FolderKey> key, bool selective,
                                FilesControllerListener* listener, std::shared_ptr<FolderJournal> journal) {
  SetListener(listener);
  root_ = root;
  key_ = std::move(key);
  tree_ = std::make_unique<SyncFileEntryTree>(root_);
  selective_ = selective;
  journal_ = std::move(journal);
  Vector<uint8_t> id = key_ ? key_->GetReadOnlyId() : Vector<uint8_t>();
  log_id_ = get_folder_log_id(id.begin(), static_cast<size_t>(id.size()));
  EnsureBatch();
}

// The steps run under the core lock in this order. strategy_ is created before the error check
// because GetErrorCode reports kNoStrategyError for a tree without a strategy. While that check
// fails, busy_ stays set and watching stays off until Tick sees the identity file recover. The
// encrypted tree exists only when the key can encrypt.
void SyncFilesController::Init(const qstring& root, std::shared_ptr<FolderKey> key, bool force, bool selective,
                               FilesControllerListener* listener, std::shared_ptr<FolderJournal> journal) {
  CoreLock lock;
  SetUp(root, std::move(key), selective, listener, std::move(journal));
  InitDatabase();
  CreateMetaFolder();
  ProbeStreams();
  LoadIgnoreList();
  InitFolderIdFile(force);
  CreateArchiveFolder();
  LoadStreamsList();
  InitScanFlags(false);
  SyncFileInfo info(root_.c_str());
  if (info.Load()) root_file_id_ = info.GetFileId();
  strategy_ = FilesControllerStrategy::Create(this);
  if (GetErrorCode() == 0) {
    busy_ = false;
    StartWatching();
  }
  if (key_ && key_->CanEncrypt()) encrypted_tree_ = std::make_unique<SyncEncryptedFileTree>(root_, key_->GetSecret());
  ScheduleTasks();
}

void SyncFilesController::CreateMetaFolder() { create_directories(path_join(root_, ".sync/").c_str()); }

// Without a key the identity file is set up with an empty id. Any error is reported at once
// through ReportIdFileError.
void SyncFilesController::InitFolderIdFile(bool force) {
  Vector<uint8_t> id = key_ ? key_->GetReadOnlyId() : Vector<uint8_t>();
  id_file_.Init(root_, id, force, true);
  ReportIdFileError();
}

void SyncFilesController::LoadFolderIdFile(const BencEntity& settings) {
  Vector<uint8_t> id = key_ ? key_->GetReadOnlyId() : Vector<uint8_t>();
  id_file_.InitFromState(root_, id, settings);
  ReportIdFileError();
}

// The current error is recorded as the one already told, so Tick reports only later changes. The
// listener hears about it only when the error is non-zero.
void SyncFilesController::ReportIdFileError() {
  // Told once: the tick reports only later changes.
  last_id_file_error_ = id_file_.GetError();
  if (last_id_file_error_) listener_->OnFolderError(last_id_file_error_);
}

void SyncFilesController::LoadIgnoreList() {
  ignore_list_.Init(root_, true);
  ignore_list_.SetCallback(this);
}

void SyncFilesController::LoadStreamsList() {
  stream_list_.Init(root_, true);
  stream_list_.SetCallback(this);
}

// A rebuilt archive keeps the enabled state of the archive it replaces; only the first one takes
// it from the settings.
void SyncFilesController::CreateArchiveFolder() {
  bool enabled = archive_ ? archive_->IsEnabled() : g_settings.use_synctrash_folder;
  archive_ = std::make_shared<SyncTrashFolder>(root_, enabled);
}

// The argument is ignored. A first periodic scan is pending only when a rescan interval is
// configured, that is, when it is non-zero.
void SyncFilesController::InitScanFlags(bool) { first_periodic_scan_pending_ = g_settings.folder_rescan_interval != 0; }

// The stub replaces the listener so that later callbacks reach no one. Each job list is swapped
// into a local deque before its jobs are deleted, so jobs_ is already empty while they are
// destroyed.
void SyncFilesController::Shutdown() {
  CoreLock lock;
  shutting_down_ = true;
  fix_task_.reset();
  if (archive_) archive_->RequestStop();
  listener_ = FilesControllerListenerStub::Instance();
  StopWatching();
  for (auto& list : jobs_) {
    std::deque<BaseEntryJob*> gone;
    gone.swap(list);
    for (BaseEntryJob* job : gone) delete job;
  }
}

// ---------------------------------------------------------------------------
// Paths

qstring SyncFilesController::MakeRelativePath(const qstring& full_path) const {
  // full_path is assumed to begin with root_ and a separator, which are skipped. With root "/a" (2
  // bytes) and "/a/b", the text from offset 3 gives "b". A path as long as the root is the root
  // itself; any other path of root length + 1 or less fails the assertion.
  if (full_path.size() == root_.size()) return qstring();
  if (full_path.size() <= root_.size() + 1) {
    assert_failed(__FILE__, __LINE__);
    return qstring();
  }
  return qstring(full_path.c_str() + root_.size() + 1);
}

qstring SyncFilesController::GetFsName(const qstring& name) const { return FileSystemName(name.c_str()); }

qstring SyncFilesController::GetFolderName() const { return qstring(get_file_name(root_.c_str())); }

// ---------------------------------------------------------------------------
// Health

int32_t SyncFilesController::GetErrorCode() const {
  // A database error comes first, then a missing strategy while a tree exists; otherwise the
  // identity file's error is the answer (0 when healthy).
  if (db_ && db_->GetError() != 0) return kDatabaseError;
  if (!strategy_ && tree_) return kNoStrategyError;
  return const_cast<FolderIdFile&>(id_file_).GetError();
}

// On failure this only stops watching. Watching restarts from Tick once the identity file is valid
// again.
bool SyncFilesController::CheckMutexFile(bool force) {
  if (id_file_.IsValid(force)) return true;
  Journal("Mutex file check failed with error : %d", id_file_.GetError());
  StopWatching();
  return false;
}

// A failing identity file is checked again on each tick; when it recovers, busy_ is cleared and
// watching resumes. Changes of either error are reported. An identity error is told even when it
// returns to 0, but a database error is told only when it is positive. Unsaved entries are then
// saved without forcing.
void SyncFilesController::Tick() {
  if (!tree_) return;
  if (id_file_.GetError() != 0) {
    if (CheckMutexFile(false) && id_file_.GetError() == 0) {
      busy_ = false;
      StartWatching();
    }
  } else if (watching_) {
    // A healthy folder verifies its identity file too (the file re-reads it
    // at most every few seconds), so a removed or replaced file is noticed
    // without waiting for the next job or scan.
    CheckMutexFile(false);
  }
  int32_t id_error = id_file_.GetError();
  if (id_error != last_id_file_error_) {
    last_id_file_error_ = id_error;
    listener_->OnFolderError(id_error);
  }
  int32_t db_error = db_ ? db_->GetError() : 0;
  if (db_error != last_db_error_) {
    last_db_error_ = db_error;
    if (db_error > 0) listener_->OnFolderError(kDatabaseError);
  }
  SaveChangedEntries(false);
}

// ---------------------------------------------------------------------------
// Watching

void SyncFilesController::StartWatching() {
  if (watching_) return;
  watching_ = true;
  // shared_from_this needs the controller to be owned by a shared_ptr, as Create arranges.
  SyncFolderScanner::Instance()->AddController(GetFsRootPath(), shared_from_this());
}

void SyncFilesController::StopWatching() {
  if (!watching_) return;
  watching_ = false;
  if (SyncFolderScanner* scanner = SyncFolderScanner::ExistingInstance()) scanner->RemoveController(this);
}

// A stream is rescanned as an attribute change of the file that holds it; a stream without a
// parent entry triggers nothing. Any other entry is rescanned as a change of its own path.
void SyncFilesController::RescanEntry(SyncFileEntry* entry) {
  if (!entry) return;
  SyncFolderScanner* scanner = SyncFolderScanner::Instance();
  scanner->BeginEvents();
  if (entry->GetType() == SyncFileEntry::kStream) {
    if (SyncFileEntry* file = entry->GetParent()) scanner->OnNotifyAttrChange(file->GetPath());
  } else {
    scanner->OnNotifyFileChange(entry->GetPath());
  }
  scanner->EndEvents();
}

void SyncFilesController::RescanPath(const qstring& full_path) {
  SyncFolderScanner* scanner = SyncFolderScanner::Instance();
  scanner->BeginEvents();
  scanner->OnNotifyFileChange(full_path);
  scanner->EndEvents();
}

bool SyncFilesController::OnWatchedPathChanged(const qstring& full_path) { return OnFsEvent(full_path, true); }

void SyncFilesController::OnRootFolderEvent() {
  Journal("got fs event for root folder, maybe it was moved");
  listener_->OnRootFolderMissing();
}

void SyncFilesController::OnMustRescan() {
  Journal("file system events were lost, will rescan \"%s\"", root_.c_str());
  // The last full scan time is set to zero so that StartPeriodicScan treats a full scan as due.
  last_full_scan_time_ = 0;
  StartPeriodicScan();
}

// ---------------------------------------------------------------------------
// Busy periods

void SyncFilesController::BeginBusy() {
  // Busy periods nest, and the listener hears only the outermost edges: depth 0→1 begins, 1→0
  // ends.
  if (busy_depth_++ == 0) listener_->OnBusyBegin();
}

void SyncFilesController::EndBusy() {
  if (--busy_depth_ == 0) listener_->OnBusyEnd();
}

// Ends the initial busy state. OnBusyEnd is held back while a nested period is still open, and
// EndBusy sends it when that period closes.
void SyncFilesController::FinishBusy() {
  busy_ = false;
  if (busy_depth_ == 0) listener_->OnBusyEnd();
}

// ---------------------------------------------------------------------------
// Entries

void SyncFilesController::UpdateHavePieces(SyncFileEntry* entry) {
  // The entry's own count and bitfield are passed back to it. The listener is told only when the
  // entry reports a change.
  if (entry->UpdateHavePieces(entry->GetHaveCount(), entry->GetHaveBitfield().begin(),
                              static_cast<size_t>(entry->GetHaveBitfield().size())))
    listener_->OnHavePiecesChanged(entry);
}

void SyncFilesController::SetInvalidatedCount(int32_t count, bool tell) {
  invalidated_count_ = count;
  if (tell) listener_->OnInvalidatedCountChanged(count);
}

// Only invalidated entries that are selected for download count. The listener is told only when
// the total differs from the stored one.
void SyncFilesController::RecountInvalidatedFiles() {
  if (!tree_) return;
  int32_t count = 0;
  for (auto it = tree_->Begin(); it != tree_->End(); it.Next()) {
    const SyncFileEntry* e = it.Get()->entry;
    if (e && e->HasFlag(SyncFileEntry::kInvalidated) && e->IsSelectedForDownload()) count++;
  }
  if (count != invalidated_count_) SetInvalidatedCount(count, true);
}

void SyncFilesController::UpdateEncryptedTreeEntry(SyncFileEntry* entry) {
  // AddEntry places the entry at its encrypted path, or moves it there when its encrypted node
  // changed.
  if (encrypted_tree_ && entry) encrypted_tree_->AddEntry(entry);
}

SyncFileEntry* SyncFilesController::GetEntryByPath(const qstring& relative_path) const {
  if (!tree_) return nullptr;
  PathVector components(relative_path);
  // An empty path yields null, so the root's node is never answered here.
  if (components.empty()) return nullptr;
  SyncNode* node = tree_->FindNode(components);
  return node ? node->entry : nullptr;
}

SyncFileEntry* SyncFilesController::FindEntry(const qstring& relative_path) const {
  return FindEntryByComponents(PathVector(relative_path));
}

SyncFileEntry* SyncFilesController::FindEntryByPathComponents(const PathVector& components) const {
  if (!tree_ || components.empty()) return nullptr;
  SyncNode* node = tree_->FindNode(components);
  return node ? node->entry : nullptr;
}

SyncFileEntry* SyncFilesController::FindEntryByComponents(const PathVector& components) const {
  if (!tree_ || components.empty()) return nullptr;
  SyncNode* node = FindNodeByComponents(*tree_, components);
  return node ? node->entry : nullptr;
}

// tree_ is a pointer member, so this const method may still rebuild the tree's info-hash index on
// a miss.
SyncFileEntry* SyncFilesController::FindEntryByInfoHash(const uint8_t info_hash[20]) const {
  return tree_ ? tree_->FindByInfoHash(info_hash) : nullptr;
}

namespace {

template <typename Pick>
void file_stats(const SyncFileEntryTree* tree, Pick pick, int64_t* count, int64_t* size) {
  *count = 0;
  *size = 0;
  if (!tree) return;
  for (auto it = tree->Begin(); it != tree->End(); it.Next()) {
    const SyncFileEntry* e = it.Get()->entry;
    if (!e || e->GetType() != SyncFileEntry::kFile || !pick(*e)) continue;
    (*count)++;
    *size += static_cast<int64_t>(e->GetSize());
  }
}

}  // namespace

// Every created file counts in exactly one of the downloaded and pending figures, so their counts
// and sizes add up to the existing ones.
void SyncFilesController::GetDownloadedFilesStats(int64_t* count, int64_t* size) const {
  file_stats(
      tree_.get(), [](const SyncFileEntry& e) { return e.IsCreated() && e.IsDownloaded(); }, count, size);
}

void SyncFilesController::GetExistingFilesStats(int64_t* count, int64_t* size) const {
  file_stats(
      tree_.get(), [](const SyncFileEntry& e) { return e.IsCreated(); }, count, size);
}

void SyncFilesController::GetPendingFilesStats(int64_t* count, int64_t* size) const {
  file_stats(
      tree_.get(), [](const SyncFileEntry& e) { return e.IsCreated() && !e.IsDownloaded(); }, count, size);
}

// The archive counts in 32 bits; the count is widened into the 64-bit output.
void SyncFilesController::GetArchiveStats(int64_t* count, int64_t* size) const {
  *count = 0;
  *size = 0;
  if (!archive_) return;
  uint32_t n = 0;
  archive_->GetStats(&n, size);
  *count = n;
}
