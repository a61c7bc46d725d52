// The remote entry job: the merge of a received entry into the tree and the
// set-up on the sync thread, the disk work on the disk I/O thread, and the
// completion that carries the outcome back into the tree entry.
#include "files/FileEntryJob.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "files/FilesAvailability.h"
#include "files/FilesControllerListener.h"
#include "files/FilesControllerStrategy.h"
#include "files/FolderJournal.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncTorrentCreator.h"
#include "files/SyncTrashFolder.h"
#include "files/SyncTreeIterator.h"
#include "foundation/SysEnv.h"
#include "foundation/hashes.h"
#include "foundation/strfmt.h"
#include "runtime/CoreLock.h"
#include "transfer/RootedHandle.h"
#include "transfer/RootedPath.h"
#include "transfer/SyncFileInfo.h"
#include "transfer/SyncHandle.h"

namespace {

// The flags that describe this device's copy of an entry, never a peer's.
constexpr uint16_t kLocalStateFlags = SyncFileEntry::kDlFailed | SyncFileEntry::kIgnored | SyncFileEntry::kFsError |
                                      SyncFileEntry::kChangedOnDisk | SyncFileEntry::kLocked |
                                      SyncFileEntry::kPlaceholder | SyncFileEntry::kInvalidated;

SyncTrashFolder::Hash to_hash(const uint8_t* bytes) {
  SyncTrashFolder::Hash h;
  memcpy(h.data(), bytes, h.size());
  return h;
}

qstring parent_of(const qstring& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? qstring() : qstring(path.c_str(), slash);
}

// What the work copy stands for on disk once applied.
PlaceholderVersionInfo desired_version(const SyncFileEntry& e) {
  if (!e.IsCreated()) return PlaceholderVersionInfo();
  PlaceholderVersionInfo v(e.GetType(), e.GetMTime(), static_cast<int64_t>(e.GetSize()), e.GetFileHash());
  if (e.GetType() == SyncFileEntry::kSymlink) {
    const qstring& target = e.GetLinkContent();
    SHA1Hasher sha;
    sha.update(target.data(), target.size());
    memcpy(v.hash, sha.finish(), sizeof v.hash);
  }
  return v;
}

// The pieces of a file being downloaded here are written to the file at its
// placeholder's name (a file new here) or to its part or temporary file.
bool is_download_under_way(const SyncFileEntry& e) {
  return e.GetType() == SyncFileEntry::kFile && e.HasContent() && e.IsCreated() && e.IsSelectedForDownload() &&
         !e.HasFlag(SyncFileEntry::kPlaceholder | SyncFileEntry::kIgnored) && e.GetHaveCount() < e.GetPieceCount();
}

// The same bytes, cut into the same pieces.
bool same_content(const SyncFileEntry& a, const SyncFileEntry& b) {
  return a.GetType() == b.GetType() && a.GetSize() == b.GetSize() && a.GetPieceCount() == b.GetPieceCount() &&
         memcmp(a.GetFileHash(), b.GetFileHash(), SyncFileEntry::kHashSize) == 0;
}

// An object of the type, as a user names it.
const char* object_words(int type) {
  switch (type) {
    case SyncFileEntry::kFile: return "file";
    case SyncFileEntry::kFolder: return "folder";
    case SyncFileEntry::kSymlink: return "link";
    case SyncFileEntry::kEmpty: return "empty file";
    case SyncFileEntry::kStream: return "stream";
    default: return "object";
  }
}

// The error of a step that failed: its own, else errno, else EIO for a
// step that failed without saying why.
int failure_of(int e) { return e ? e : errno ? errno : EIO; }

bool is_zero(const uint8_t* h) {
  for (int i = 0; i < 20; i++)
    if (h[i]) return false;
  return true;
}

std::atomic<FileEntryJobStep> g_step_for_test{nullptr};

int step_for_test(const char* step, const qstring& path) {
  FileEntryJobStep hook = g_step_for_test.load();
  return hook ? hook(step, path) : 0;
}

}  // namespace

void SetFileEntryJobStepForTest(FileEntryJobStep step) { g_step_for_test.store(step); }

FileEntryJob::FileEntryJob(SyncFileEntry* entry, int32_t source, SyncFilesController* controller)
    : BaseEntryJob(entry), owner_(controller), source_(source) {
  journal_ = controller->GetJournal();
  if (entry->GetNode()) {
    local_ = entry;
  } else {
    // A received entry: the job works on the tree entry at its path, and
    // keeps the received version as its work copy.
    qv_assert(source != -1);
    SyncNode* node = controller->GetTree() ? controller->GetTree()->FindNode(entry->GetPathVector()) : nullptr;
    local_ = node ? node->entry : nullptr;
    if (local_) SetEntry(local_);
    work_ = std::make_unique<SyncFileEntry>(*entry);
    waiting_key_ = WaitingRemoteEntries::KeyOf(*entry, source);
    controller->GetWaitingRemote().Add(waiting_key_);
  }
  controller->BeginBusy();
}

void FileEntryJob::StopWaiting() {
  if (waiting_key_.empty()) return;
  owner_->GetWaitingRemote().Remove(waiting_key_);
  waiting_key_.clear();
}

FileEntryJob::~FileEntryJob() {
  // A job dropped by a stopping disk thread ends there: the count is the
  // controller's, kept under the core lock.
  if (CoreLock::IsOwnedByCurrentThread()) {
    StopWaiting();
    ReleaseDiskName();
    owner_->EndBusy();
  } else {
    CoreLock lock;
    StopWaiting();
    ReleaseDiskName();
    owner_->EndBusy();
  }
}

void FileEntryJob::ChooseDiskName(SyncFilesController* c) {
  // The tree is read under the core lock, also from this thread.
  CoreLock lock;
  ChooseDiskNameLocked(c);
}

void FileEntryJob::ChooseDiskNameLocked(SyncFilesController* c) {
  qv_assert(CoreLock::IsOwnedByCurrentThread());
  ReleaseDiskName();
  c->SetConflictName(work_.get());
  claimed_ = work_->GetPath();
  c->ClaimDiskPath(claimed_, work_.get());
}

void FileEntryJob::ReleaseDiskName() {
  if (claimed_.empty()) return;
  owner_->ReleaseDiskPath(claimed_, work_.get());
  claimed_.clear();
}

void FileEntryJob::SetEntry(SyncFileEntry* entry) {
  path_ = entry->GetLogicalPath();
  ref_.Set(entry);
}

void FileEntryJob::MarkFsError(SyncFileEntry* entry) {
  entry->SetFlag(SyncFileEntry::kFsError | SyncFileEntry::kDirty, true);
}

void FileEntryJob::ClearFsError(SyncFileEntry* entry) {
  entry->SetFlag(SyncFileEntry::kFsError, false);
  entry->SetFlag(SyncFileEntry::kDirty, true);
  TellRecovered(entry);
}

void FileEntryJob::TellRecovered(SyncFileEntry* entry) {
  if (!was_in_error_) return;
  was_in_error_ = false;
  owner_->GetListener()->OnEntryRecovered(entry);
}

void FileEntryJob::Fail(const char* step, int error, const char* detail) {
  char text[256] = "";
  if (error != 0) strerror_copy(error, text, sizeof text);
  problem_ = string_fmt("%s: %s", step, detail ? detail : text);
}

// ---------------------------------------------------------------------------
// Set-up

int32_t FileEntryJob::MergeRemote(SyncFilesController* c) {
  // From here on the tree tells a merge about this version.
  StopWaiting();
  c->Journal("got file from remote: %s", work_->Describe().c_str());
  if (TakePeerStateOfHeldVersion(c)) return kEntryJobSkip;
  KeepLocalStateFlags();
  if (!FitsBelowParent(c)) return kEntryJobSkip;
  bool oversized = work_->GetType() == SyncFileEntry::kStream && work_->GetSize() > kMaxStreamSize;
  if (oversized)
    c->Journal("remote stream \"%s\" of %Lu bytes is larger than streams may be", work_->GetLogicalPath().c_str(),
               work_->GetSize());
  if (oversized || c->IsEntryIgnored(local_, work_.get())) return PlaceIgnored(c);
  const bool downloaded = local_ && local_->IsDownloaded();
  TellListenerOfRemote(c, downloaded);
  TakeLocalObjectState(downloaded);
  ChooseSelection(c);
  NoteDownloadUnderWay(c);
  return PlaceMerged(c);
}

void FileEntryJob::KeepLocalStateFlags() {
  // The flags of the local state are this device's: a peer's say nothing
  // about what is on this disk.
  uint16_t own = local_ ? (local_->GetFlags() & kLocalStateFlags) : 0;
  for (uint32_t f = 1; f <= 0x8000; f <<= 1)
    if (kLocalStateFlags & f) work_->SetFlag(static_cast<uint16_t>(f), (own & f) != 0);
}

bool FileEntryJob::FitsBelowParent(SyncFilesController* c) {
  // Nothing goes below an object that is not a folder (a stream below a
  // file): a link or a file standing where a folder is needed is never
  // entered, whatever a peer sends.
  PathVector path = work_->GetPathVector();
  if (path.tokens.size() <= 1) return true;
  path.tokens.pop_back();
  SyncNode* parent = c->GetTree()->FindNode(path);
  const SyncFileEntry* p = parent ? parent->entry : nullptr;
  bool stream = work_->GetType() == SyncFileEntry::kStream;
  int type = p ? p->GetType() : SyncFileEntry::kUnknown;
  bool fits = stream ? (type == SyncFileEntry::kFile || type == SyncFileEntry::kEmpty) : type == SyncFileEntry::kFolder;
  if (!p || fits) return true;
  c->Journal("remote entry \"%s\" refused: its parent is a %s", work_->GetLogicalPath().c_str(),
             SyncFileEntry::TypeName(type));
  return false;
}

int32_t FileEntryJob::PlaceIgnored(SyncFilesController* c) {
  c->Journal("remote file \"%s\" is in ignore list, skipping it", work_->GetLogicalPath().c_str());
  SyncFileEntry* placed = c->GetTree()->AddOrUpdateEntry(*work_);
  if (!placed) {
    c->Journal("unable to insert ignored file \"%s\"", work_->GetLogicalPath().c_str());
    return kEntryJobSkip;
  }
  local_ = placed;
  SetEntry(local_);
  local_->UpdateHavePieces(0, nullptr, 0);
  local_->SetIgnored(true);
  c->UpdateEncryptedTreeEntry(local_);
  c->GetListener()->OnRemoteEntrySeen(local_);
  return kEntryJobComplete;
}

void FileEntryJob::TellListenerOfRemote(SyncFilesController* c, bool downloaded) {
  FilesControllerListener* listener = c->GetListener();
  if (work_->IsCreated())
    downloaded ? listener->OnRemoteEntryChanged(work_.get()) : listener->OnRemoteEntryAdded(work_.get());
  else if (!local_ || local_->IsCreated())
    listener->OnRemoteEntryRemoved(work_.get());
  else
    listener->OnRemoteEntrySeen(work_.get());
}

void FileEntryJob::TakeLocalObjectState(bool downloaded) {
  // The version of the object now on disk, which the disk work checks first.
  if (downloaded)
    work_->CopyPlaceholderInfoFrom(*local_);
  else if (local_ && local_->IsCreated() && !local_->GetPlaceholderInfo().IsEmpty())
    work_->SetPlaceholderInfo(local_->GetPlaceholderInfo());
  else
    work_->SetPlaceholderInfo(PlaceholderVersionInfo());
  if (!local_) return;
  if (local_->HasContent()) local_->RemoveLoadedTorrent();
  if (const char* on_disk = local_->GetStoredNameOnDisk()) work_->SetNameOnDisk(on_disk);
  work_->SetFileId(local_->GetFileId());
  work_->SetFlag(SyncFileEntry::kInvalidated, local_->HasFlag(SyncFileEntry::kInvalidated));
  work_->SetPlaceholderExtension(local_->GetPlaceholderExtension().c_str());
}

void FileEntryJob::ChooseSelection(SyncFilesController* c) {
  FilesControllerStrategy* strategy = c->GetStrategy().get();
  if (strategy && strategy->IsSelective()) {
    strategy->ApplyRemoteSelection(local_, work_.get());
  } else if (local_ && c->IsSelective()) {
    work_->SetSelectedForDownload(local_->IsSelectedForDownload());
  } else if (work_->GetType() == SyncFileEntry::kStream) {
    // A stream follows its file.
    PathVector file = work_->GetPathVector();
    file.tokens.pop_back();
    SyncNode* node = c->GetTree()->FindNode(file);
    work_->SetSelectedForDownload(node && node->entry ? node->entry->IsSelectedForDownload() : true);
  } else {
    work_->SetSelectedForDownload(!c->IsSelective());
  }
}

int32_t FileEntryJob::PlaceMerged(SyncFilesController* c) {
  uint64_t peer_have = work_->GetHaveCount();
  SyncFileEntry* placed = c->GetTree()->AddOrUpdateEntry(*work_);
  if (!placed) {
    c->Journal("failed to insert entry from remote for path %s", work_->GetLogicalPath().c_str());
    return kEntryJobSkip;
  }
  local_ = placed;
  SetEntry(local_);
  c->UpdateEncryptedTreeEntry(local_);
  if (local_->HasContent()) {
    local_->UpdateHavePieces(0, nullptr, 0);
    // The same content as the download under way: its pieces are the
    // version's (a source that indexed the file again after a restart sends
    // it under a new owner time).
    if (download_goes_on_ && kept_have_count_ != 0 &&
        !local_->UpdateHavePieces(kept_have_count_, kept_have_.begin(), static_cast<size_t>(kept_have_.size())))
      download_goes_on_ = false;
    if (local_->IsCreated()) {
      FilesAvailability& availability = c->GetAvailability();
      availability.ResetEntry(local_->GetAvailabilityIndex());
      availability.SetPeerPieces(source_, EntryPieces::Of(*local_), static_cast<int32_t>(peer_have), nullptr, 0);
    }
  }
  work_ = std::make_unique<SyncFileEntry>(*local_);
  return kContinue;
}

void FileEntryJob::NoteDownloadUnderWay(SyncFilesController* c) {
  download_under_way_ = local_ && is_download_under_way(*local_);
  download_goes_on_ =
      download_under_way_ && work_->IsCreated() && work_->IsSelectedForDownload() && same_content(*local_, *work_);
  if (!download_goes_on_) return;
  kept_have_count_ = local_->GetHaveCount();
  kept_have_ = local_->GetHaveBitfield();
  if (kept_have_count_ != 0 && kept_have_.empty()) {
    download_goes_on_ = false;
    return;
  }
  c->Journal("entry \"%s\" has the content of the download under way, which goes on with its %Lu pieces",
             local_->GetLogicalPath().c_str(), kept_have_count_);
}

bool FileEntryJob::TakePeerStateOfHeldVersion(SyncFilesController* c) {
  // A version on its way to the disk, or one the disk refused, is applied
  // again as before.
  const uint16_t again = SyncFileEntry::kFsError | SyncFileEntry::kDlFailed | SyncFileEntry::kIgnored |
                         SyncFileEntry::kInvalidated | SyncFileEntry::kLocked | SyncFileEntry::kPlaceholder |
                         SyncFileEntry::kChangedOnDisk;
  if (!local_ || !local_->IsCreated() || !work_->IsCreated() || local_->HasFlag(again)) return false;
  uint8_t held[SyncFileEntry::kHashSize], received[SyncFileEntry::kHashSize];
  local_->GetEntryHash(held);
  work_->GetEntryHash(received);
  if (memcmp(held, received, sizeof held) != 0) return false;
  // The very version the tree holds: applying it again would reset this
  // side's pieces, every peer's record of the entry and a running download.
  // What the peer holds of it is the only news.
  c->Journal("remote entry \"%s\" is the version held here, taking the peer's pieces only",
             local_->GetLogicalPath().c_str());
  if (local_->HasContent())
    c->GetAvailability().SetPeerPieces(source_, EntryPieces::Of(*local_), static_cast<int32_t>(work_->GetHaveCount()),
                                       nullptr, 0);
  return true;
}

void FileEntryJob::CollectFolderFiles() {
  for (DepthFirstIterator it = DepthFirstIterator::Begin(local_->GetNode()); !it.Done(); it.next()) {
    const SyncFileEntry* e = it.Get()->entry;
    if (!e || e->GetType() != SyncFileEntry::kFile) continue;
    const PlaceholderVersionInfo& pvi = e->GetPlaceholderInfo();
    bool complete = e->GetHaveCount() == e->GetPieceCount();
    if (!complete && pvi.type != SyncFileEntry::kFile) continue;
    FolderFile f;
    f.path = e->GetPath();
    if (pvi.type != 0 && !is_zero(pvi.hash)) {
      memcpy(f.hash, pvi.hash, 20);
      f.size = static_cast<uint64_t>(pvi.size);
      f.time = pvi.time;
    } else {
      memcpy(f.hash, e->GetFileHash(), 20);
      f.size = e->GetSize();
      f.time = e->GetMTime();
    }
    folder_files_.push_back(f);
  }
}

int32_t FileEntryJob::Setup(SyncFilesController* c) {
  if (source_ == -1) local_ = ref_.Get();
  was_in_error_ = local_ && local_->HasFlag(SyncFileEntry::kFsError);
  if (source_ != -1) {
    int32_t state = MergeRemote(c);
    if (state != kContinue) return state;
  } else {
    if (!local_) return kEntryJobSkip;
    work_ = std::make_unique<SyncFileEntry>(*local_);
    NoteDownloadUnderWay(c);
  }

  if (work_->HasFlag(SyncFileEntry::kPlaceholder) && !work_->HasFlag(SyncFileEntry::kFsError)) {
    c->Journal("remote entry %s has been updated while local one is in placeholder state, skip",
               local_->GetLogicalPath().c_str());
    ClearFsError(local_);
    return kEntryJobSkip;
  }
  FilesControllerStrategy* strategy = c->GetStrategy().get();
  if (strategy && strategy->UsesPlaceholders() && !local_->IsSelectedForDownload() &&
      !local_->HasFlag(SyncFileEntry::kInvalidated) && !local_->IsDownloaded() && local_->IsCreated())
    make_placeholder_ = true;
  SyncFileEntry* parent = local_->GetParent();
  if (make_placeholder_ && parent && !parent->IsDownloaded()) {
    c->Journal("won't create placeholder for entry \"%s\" - parent does not exists on disk",
               local_->GetLogicalPath().c_str());
    if (parent->HasFlag(SyncFileEntry::kPlaceholder) && local_->HasFlag(SyncFileEntry::kFsError)) ClearFsError(local_);
    return kEntryJobComplete;
  }
  local_->RemoveLoadedTorrent();
  if (!(strategy && strategy->IsSelective()) && !local_->IsSelectedForDownload()) return kEntryJobComplete;
  resumed_ = local_->HasFlag(SyncFileEntry::kFsError);
  MarkFsError(local_);
  if (parent && parent->HasFlag(SyncFileEntry::kFsError)) {
    c->Journal("won't perform job for entry \"%s\" - parent has fs error", local_->GetLogicalPath().c_str());
    return kEntryJobComplete;
  }
  MarkFsError(work_.get());
  if (local_->GetType() == SyncFileEntry::kFolder && !local_->IsCreated() &&
      local_->GetPlaceholderInfo().type == SyncFileEntry::kFolder)
    CollectFolderFiles();
  root_ = c->GetRootPath();
  key_ = c->GetKey();
  archive_ = c->GetArchive();
  creates_unselected_ = !strategy || strategy->CreatesUnselectedEntries();
  // The disk work takes an object of ours away: a peer's deletion, or a
  // version of another type in its place (a file's content follows with its
  // download). The version is stored first, with the object it replaces: a
  // process killed once the object is gone must find it, or the start-up
  // scan takes the absence for the user's removal, timed at the restart,
  // and every peer deletes the peer's version. Unstored, the object stays
  // and the job is tried again later.
  const int on_disk = work_->GetPlaceholderInfo().type;
  takes_away_ = on_disk != 0 && (!work_->IsCreated() || on_disk != work_->GetType());
  if (takes_away_ && !defer_store_ && !c->SaveEntriesNow({local_})) {
    NotStored(c);
    return kEntryJobComplete;
  }
  return kEntryJobPerform;
}

void FileEntryJob::NotStored(SyncFilesController* c) {
  c->Journal("entry \"%s\" waits: its version could not be stored before the object on disk goes", path_.c_str());
  Fail("cannot record the version before its object goes", 0, "the folder's database refused the write");
}

// ---------------------------------------------------------------------------
// Disk work

void FileEntryJob::Perform(SyncFilesController* c) {
  RootedFolders folders(root_);
  bool naming = BeginPerform(&folders);
  if (naming) {
    CoreLock lock;
    ChooseDiskNameLocked(c);
  }
  FinishPerform(c);
}

bool FileEntryJob::BeginPerform(RootedFolders* folders) {
  folders_ = folders;
  journal_->Write("file entry job for path \"%s\"", work_->GetPath().c_str());
  journal_->Write("%s", work_->Describe().c_str());
  left_special_ = false;
  if (work_->GetType() == SyncFileEntry::kStream || make_placeholder_) return false;
  // A device, pipe or socket at the path is no name clash to work around:
  // it stays, and the entry waits (flagged) until it is gone.
  RootedPath at(*folders_, work_->GetPath());
  SyncFileInfo info;
  at.Load(info);
  left_special_ = LeaveSpecialObject(info);
  if (left_special_) return false;
  if (!work_->IsDownloaded() && work_->GetPlaceholderInfo().IsEmpty()) AdoptIdenticalFile(info);
  return !work_->IsDownloaded() && work_->GetPlaceholderInfo().IsEmpty();
}

void FileEntryJob::FinishPerform(SyncFilesController* c) {
  if (work_->GetType() == SyncFileEntry::kStream)
    PerformStream();
  else if (make_placeholder_)
    PerformPlaceholder(c);
  else if (!left_special_)
    PerformEntry(c);
  folders_ = nullptr;
}

bool FileEntryJob::AdoptIdenticalFile(const SyncFileInfo& info) {
  if (work_->GetType() != SyncFileEntry::kFile || !work_->IsCreated() || info.error != 0 ||
      info.GetEntryType() != ENTRY_FILE || static_cast<uint64_t>(info.GetSize()) != work_->GetSize())
    return false;
  SyncTorrentCreator creator(std::make_shared<RootedFileHandle>(root_, info.path), info.GetSize(), key_);
  if (!creator.Open()) return false;
  while (creator.HashNextPieces()) {
  }
  if (!creator.Finish() || memcmp(creator.GetContentHash(), work_->GetFileHash(), 20) != 0) return false;
  journal_->Write("file \"%s\" already holds the content of the version, keeping it", info.path.c_str());
  PlaceholderVersionInfo found = PlaceholderVersionInfo::FromFileInfo(info);
  memcpy(found.hash, work_->GetFileHash(), sizeof found.hash);
  work_->SetPlaceholderInfo(found);
  found_metadata_ = creator.GetMetadata();
  return true;
}

bool FileEntryJob::LeaveSpecialObject(const SyncFileInfo& info) {
  if (info.error != 0 || info.GetEntryType() != ENTRY_NONE) return false;
  journal_->Write("entry \"%s\" is neither a file, a folder nor a link (mode %o), leaving it in place",
                  info.path.c_str(), static_cast<uint32_t>(info.status.st_mode));
  Fail(string_fmt("cannot %s the %s", work_->IsCreated() ? "make" : "remove", object_words(work_->GetType())).c_str(),
       0, "a device, pipe or socket stands at the path");
  return true;
}

bool FileEntryJob::ArchiveFile(const qstring& full_path, const qstring& relative) {
  // The archive moves by path: the way there is checked first.
  int e = check_below_root(root_, full_path);
  if (e == 0) e = step_for_test("archive", full_path);
  if (e == 0 && archive_ &&
      archive_->ArchiveReplacedFile(relative, to_hash(work_->GetPlaceholderInfo().hash),
                                    work_->GetPlaceholderInfo().size))
    return true;
  e = failure_of(e);
  journal_->Write("unable to move file \"%s\" to trash, error: %d", full_path.c_str(), e);
  Fail("cannot move the file to the archive", e);
  return false;
}

bool FileEntryJob::ArchiveFolder(const qstring& full_path, const qstring& relative, const std::set<qstring>* keep) {
  int e = check_below_root(root_, full_path);
  if (e == 0) e = step_for_test("archive", full_path);
  if (e == 0 && archive_ && archive_->MoveFolderToTrash(relative, keep)) return true;
  if (e == 0 && keep && !keep->empty()) return false;
  e = failure_of(e);
  journal_->Write("unable to move folder \"%s\" to trash, error: %d", full_path.c_str(), e);
  Fail("cannot move the folder to the archive", e);
  return false;
}

void FileEntryJob::ObjectWent() {
  work_->ClearPlaceholderInfo();
  disk_record_changed_ = true;
}

bool FileEntryJob::RemoveObject(RootedPath& at, int current_type) {
  int e = step_for_test("remove", at.GetPath());
  if (e == 0) e = at.Remove();
  if (e == 0) return true;
  journal_->Write("unable to delete entry \"%s\", type: %d, error: %d", at.GetPath().c_str(), current_type, e);
  Fail(string_fmt("cannot remove the %s", object_words(current_type)).c_str(), e);
  return false;
}

bool FileEntryJob::WriteAttributes(RootedPath& at) {
  const int type = work_->GetType();
  int e = step_for_test("attributes", at.GetPath());
  if (e == 0) e = at.SetTime(work_->GetMTime());
  if (e != 0) {
    errno = e;
    Fail("cannot set the time", e);
    return false;
  }
  if (type != SyncFileEntry::kFile && type != SyncFileEntry::kEmpty) return true;
  e = at.SetMode((work_->GetPerm() & 0100) ? 0777 : 0666);
  // Volumes that keep no permissions refuse the change; the object is there.
  if (e == 0 || e == EPERM || e == ENOSYS || e == EOPNOTSUPP) return true;
  errno = e;
  Fail("cannot set the permissions", e);
  return false;
}

void FileEntryJob::PerformEntry(SyncFilesController* c) {
  // The first look at the path and the choice of the name on disk came
  // before (BeginPerform, ChooseDiskNameLocked).
  qstring full = work_->GetPath();
  RootedPath at(*folders_, full);
  SyncFileInfo info;
  at.Load(info);
  file_id_ = info.GetFileId();
  qstring relative = c->MakeRelativePath(full);
  // A link or something else that is not a folder on the way: nothing below
  // it is touched.
  if (at.ParentError() != 0 && at.ParentError() != ENOENT && at.ParentError() != ENOTDIR) {
    journal_->Write("unable to obtain file info for entry \"%s\", error: %d", full.c_str(), at.ParentError());
    Fail("cannot reach the path", at.ParentError());
    return;
  }
  if (!ClearEntryLeftovers()) {
    const int e = errno;
    journal_->Write("unable to delete temp files for entry \"%s\", error: %d", full.c_str(), e);
    if (problem_.empty()) Fail("cannot remove the temporary files", e);
    return;
  }
  if (work_->HasContent() && work_->IsCreated() && work_->GetHaveCount() != work_->GetPieceCount() &&
      !download_goes_on_)
    work_->UpdateHavePieces(0, nullptr, 0);

  PlaceholderVersionInfo desired = desired_version(*work_);
  PlaceholderVersionInfo on_disk = PlaceholderVersionInfo::FromFileInfo(info);
  if ((!work_->IsCreated() && !info.Exists()) || (work_->GetType() != SyncFileEntry::kFile && on_disk == desired)) {
    journal_->Write("looks like entry \"%s\" has desired state on disk (%s), won't perform job", full.c_str(),
                    on_disk.ToString().c_str());
    done_ = true;
    return;
  }
  // A file's version in the place of an object of another type: the object
  // went in an earlier run, cut short before its completion was stored (the
  // version was stored with the object before it went; the content follows
  // with the download). A folder, link or empty file is made right after
  // the object in its way goes: where neither is on disk, the user removed
  // it, as with any other absence of a recorded object.
  const int replaced = work_->GetPlaceholderInfo().type;
  if (resumed_ && !info.Exists() && work_->IsCreated() && work_->GetType() == SyncFileEntry::kFile && replaced != 0 &&
      replaced != SyncFileEntry::kFile) {
    journal_->Write("the object in the way of entry \"%s\" went in an earlier run", full.c_str());
    work_->ClearPlaceholderInfo();
  }
  if (work_->IsModifiedOnDisk(info)) {
    cancelled_ = true;
    journal_->Write("cancelled job for path \"%s\" - entry was updated", full.c_str());
    return;
  }
  if (work_->IsCreated())
    PerformCreated(c, at, info, relative);
  else
    PerformDeleted(at, info, relative);
}

bool FileEntryJob::ClearEntryLeftovers() {
  // The download's set-up judges its own files when it starts again.
  if (download_goes_on_) return true;
  if (download_under_way_) return DeleteEntryLeftovers(*work_);
  return SetAsideContentAtPlaceholderName() && DeleteEntryLeftovers(*work_);
}

bool FileEntryJob::SetAsideContentAtPlaceholderName() {
  // A placeholder of ours is an empty file: one with content at that name is
  // the user's, and goes to the archive instead of away with the leftovers.
  const qstring placeholder = work_->GetPlaceholderPath();
  RootedPath at(*folders_, placeholder);
  SyncFileInfo info;
  at.Load(info);
  if (info.error != 0 || info.GetEntryType() != ENTRY_FILE) return true;
  journal_->Write("file \"%s\" at the placeholder's name holds content, moving it to trash", placeholder.c_str());
  int e = check_below_root(*folders_, placeholder);
  if (e == 0 && archive_ && archive_->MovePathToTrash(placeholder)) return true;
  Fail("cannot move the file at the placeholder's name to the archive", failure_of(e));
  return false;
}

void FileEntryJob::PerformCreated(SyncFilesController*, RootedPath& at, SyncFileInfo& info, const qstring& relative) {
  const qstring& full = at.GetPath();
  const int desired = work_->GetType();
  if (info.Exists()) {
    if (info.error != 0) {
      journal_->Write("unable to obtain file info for entry \"%s\", error: %d", full.c_str(), info.error);
      Fail("cannot look at the path", info.error);
      return;
    }
    if (LeaveSpecialObject(info)) return;
    int current = info.GetEntryType();
    journal_->Write("entry \"%s\" has state CREATED, current/desired entry type: %d/%d", full.c_str(), current,
                    desired);
    bool link_or_empty = current == ENTRY_SYMLINK || current == ENTRY_EMPTY_FILE;
    if (link_or_empty) {
      if (!RemoveObject(at, current)) return;
      ObjectWent();
    } else if (current == ENTRY_FOLDER) {
      if (desired != SyncFileEntry::kFolder) {
        if (!ArchiveFolder(full, relative, nullptr)) return;
        ObjectWent();
      }
    } else if (desired != SyncFileEntry::kFile) {
      if (!ArchiveFile(full, relative)) return;
      ObjectWent();
    }
  }

  if (desired != SyncFileEntry::kFile) {
    if (!creates_unselected_ && !work_->IsSelectedForDownload()) {
      done_ = true;
      return;
    }
    int e = step_for_test("make", full);
    if (e == 0)
      e = desired == SyncFileEntry::kFolder    ? at.MakeFolder()
          : desired == SyncFileEntry::kSymlink ? at.MakeLink(work_->GetLinkContent())
                                               : at.MakeEmptyFile();
    if (e != 0) {
      journal_->Write("unable to create on disk non-downloadable entry \"%s\", type: %d, error: %d", full.c_str(),
                      desired, e);
      Fail(string_fmt("cannot make the %s", object_words(desired)).c_str(), e);
      return;
    }
    bool ok = true;
    if (!WriteAttributes(at)) {
      journal_->Write("unable to write attrs to non-downloadable entry \"%s\", type: %d, error: %d", full.c_str(),
                      desired, errno);
      ok = false;
    }
    SyncFileInfo fresh;
    at.Load(fresh);
    if (fresh.error != 0) {
      journal_->Write(
          "unable to obtain file info for newly created non-downloadable entry \"%s\", type: %d, "
          "error: %d",
          full.c_str(), desired, fresh.error);
      Fail(string_fmt("cannot look at the %s made", object_words(desired)).c_str(), fresh.error);
      return;
    }
    file_id_ = fresh.GetFileId();
    if (!ok) {
      // The object made is what stands at the path now: the retry finds it
      // unchanged and writes its attributes again.
      work_->SetPlaceholderInfo(PlaceholderVersionInfo::FromFileInfo(fresh));
      disk_record_changed_ = true;
      return;
    }
    work_->ClearPlaceholderInfo();
    done_ = true;
    return;
  }

  const PlaceholderVersionInfo& recorded = work_->GetPlaceholderInfo();
  if (recorded.IsEmpty() || memcmp(recorded.hash, work_->GetFileHash(), 20) != 0) {
    // The content comes with a download.
    done_ = true;
    return;
  }
  // The content on disk already is the new one.
  journal_->Write("writing new attributes to file \"%s\"", full.c_str());
  if (!WriteAttributes(at)) {
    journal_->Write("unable to write attrs to file \"%s\", error: %d", full.c_str(), errno);
    return;
  }
  work_->ClearPlaceholderInfo();
  work_->SetSelectedForDownload(true);
  work_->MarkDownloadFinished();
  done_ = true;
}

void FileEntryJob::PerformDeleted(RootedPath& at, SyncFileInfo& info, const qstring& relative) {
  const qstring& full = at.GetPath();
  journal_->Write("remote entry job for path \"%s\" has state DELETED, removing local files", full.c_str());
  if (!info.Exists()) {
    done_ = true;
    return;
  }
  if (info.error != 0) {
    journal_->Write("unable to obtain info for entry \"%s\", error: %d", full.c_str(), info.error);
    Fail("cannot look at the path", info.error);
    return;
  }
  if (LeaveSpecialObject(info)) return;
  int current = info.GetEntryType();
  if (current == ENTRY_FILE) {
    done_ = ArchiveFile(full, relative);
    return;
  }
  if (current != ENTRY_FOLDER) {
    done_ = RemoveObject(at, current);
    return;
  }
  std::set<qstring> keep;
  for (const FolderFile& f : folder_files_) {
    RootedPath file_at(root_, f.path);
    SyncFileInfo file_info;
    file_at.Load(file_info);
    if (file_info.error != 0) continue;
    PlaceholderVersionInfo now = PlaceholderVersionInfo::FromFileInfo(file_info);
    PlaceholderVersionInfo expected(SyncFileEntry::kFile, f.time, static_cast<int64_t>(f.size), f.hash);
    if (now == expected) {
      journal_->Write("moving file \"%s\" with hash %H and size %Lu to trash", f.path.c_str(), f.hash, f.size);
      int e = check_below_root(root_, f.path);
      if (e != 0 || !archive_ ||
          !archive_->ArchiveReplacedFile(archive_->RelativeToRoot(f.path), to_hash(f.hash),
                                         static_cast<int64_t>(f.size)))
        journal_->Write("unable to move file \"%s\" to trash, error: %d", f.path.c_str(), e ? e : errno);
    } else {
      journal_->Write("won't move file \"%s\" to trash, current info differs from expected, %s != %s", f.path.c_str(),
                      now.ToString().c_str(), expected.ToString().c_str());
      // A change the user made since is never archived away: the file stays
      // where it is, and so does its folder.
      keep.insert(archive_ ? archive_->RelativeToRoot(f.path) : f.path);
      kept_.push_back(f.path);
    }
  }
  if (ArchiveFolder(full, relative, &keep)) {
    done_ = true;
  } else if (!keep.empty()) {
    journal_->Write("folder \"%s\" stays: it holds files changed since they were recorded", full.c_str());
    done_ = true;
  }
}

void FileEntryJob::PerformStream() {
  done_ = true;
  if (work_->IsCreated()) return;
  qstring stream = work_->GetPath();
  const PlaceholderVersionInfo& recorded = work_->GetPlaceholderInfo();
  if (recorded.IsEmpty()) {
    journal_->Write("won't try to remove stream \"%s\", no pvi", stream.c_str());
    return;
  }
  qstring host = parent_of(stream);
  int e = check_below_root(root_, host);
  SyncFileInfo file(host.c_str());
  if (e != 0 || !file.ListStreams()) {
    journal_->Write("unable to delete entry \"%s\", type: %d, error: %d", stream.c_str(), 5, e ? e : file.error);
    Fail("cannot remove the stream", e ? e : file.error);
    done_ = false;
    return;
  }
  qstring name = work_->GetNameOnDisk();
  const SyncFileInfo::Stream* found = nullptr;
  for (const SyncFileInfo::Stream& s : file.streams)
    if (s.name == name) found = &s;
  if (!found) {
    journal_->Write("won't try to remove stream \"%s\", was not found in entry \"%s\"", stream.c_str(), host.c_str());
    return;
  }
  if (found->size != recorded.size) {
    journal_->Write("won't remove stream \"%s\", it was resized on disk, %Lu != %Lu", stream.c_str(),
                    static_cast<uint64_t>(found->size), static_cast<uint64_t>(recorded.size));
    Fail("cannot remove the stream", 0, "it changed on this device");
    done_ = false;
    return;
  }
  StreamHandle handle(stream);
  if (!handle.Delete(false)) {
    journal_->Write("unable to delete entry \"%s\", type: %d, error: %d", stream.c_str(), 5, handle.GetError());
    Fail("cannot remove the stream", handle.GetError());
    done_ = false;
  }
}

void FileEntryJob::PerformPlaceholder(SyncFilesController* c) {
  qstring full = work_->GetPath();
  journal_->Write("placeholder entry job for path \"%s\"", full.c_str());
  RootedPath at(*folders_, full);
  SyncFileInfo info;
  at.Load(info);
  if (work_->IsModifiedOnDisk(info)) {
    cancelled_ = true;
    journal_->Write("cancelled job for path \"%s\" - entry was updated", full.c_str());
    return;
  }
  if (!DeleteEntryLeftovers(*work_)) {
    const int e = errno;
    journal_->Write("unable to delete temp files for entry \"%s\", error: %d", full.c_str(), e);
    Fail("cannot remove the temporary files", e);
    return;
  }
  if (info.Exists()) {
    if (info.error != 0) {
      Fail("cannot look at the path", info.error);
      return;
    }
    if (LeaveSpecialObject(info)) return;
    int current = info.GetEntryType();
    qstring relative = c->MakeRelativePath(full);
    if (current == ENTRY_FOLDER) {
      if (!ArchiveFolder(full, relative, nullptr)) return;
    } else if (current == ENTRY_FILE) {
      if (!ArchiveFile(full, relative)) return;
    } else if (!RemoveObject(at, current)) {
      return;
    }
    ObjectWent();
  }
  ChooseDiskName(c);
  RootedPath placeholder(*folders_, work_->GetPlaceholderPath());
  int e = placeholder.Remove();
  if (e == 0 || e == ENOENT) e = step_for_test("make", placeholder.GetPath());
  if (e == 0) e = placeholder.MakeEmptyFile();
  if (e != 0 && e != EEXIST) {
    journal_->Write("unable to create placeholder file for path \"%s\" error %u", placeholder.GetPath().c_str(),
                    static_cast<uint32_t>(e));
    Fail("cannot make the placeholder", e);
    return;
  }
  SyncFileInfo fresh;
  placeholder.Load(fresh);
  if (fresh.error != 0) {
    journal_->Write("unable to obtain file info for newly created placeholder \"%s\", error: %d",
                    placeholder.GetPath().c_str(), fresh.error);
    Fail("cannot look at the placeholder made", fresh.error);
    return;
  }
  file_id_ = fresh.GetFileId();
  work_->SetSelectedForDownload(false);
  work_->SetPlaceholder(true);
  done_ = true;
}

// ---------------------------------------------------------------------------
// Completion

void FileEntryJob::Complete(SyncFilesController* c) {
  SyncFileEntry* local = ref_.Get();
  if (!local) {
    c->Journal("remote entry job for path \"%s\" found its entry gone", path_.c_str());
    return;
  }
  if (cancelled_ || local->HasFlag(SyncFileEntry::kIgnored)) {
    ClearFsError(local);
    // The user's change of an entry in error may predate this process (the
    // start-up scan passes such entries by): it is looked at now.
    if (cancelled_ && resumed_) c->RescanPath(local->GetPath());
  } else if (done_) {
    if (!found_metadata_.empty() && work_->IsDownloaded()) c->StoreTorrentMeta(work_->GetFileHash(), found_metadata_);
    // Told at the path the entry was in error at, before the name on disk
    // the run chose (a conflict name) becomes the entry's.
    TellRecovered(local);
    local->CopyLocalStateFrom(*work_);
    ClearFsError(local);
    if (local->IsDownloaded() || !local->IsCreated() || local->HasFlag(SyncFileEntry::kPlaceholder))
      local->ClearPlaceholderInfo();
    for (DepthFirstIterator it = DepthFirstIterator::Begin(local->GetNode()); !it.Done(); it.next()) {
      SyncFileEntry* e = it.Get()->entry;
      if (!e) continue;
      bool bare = e->IsCreated() && !e->IsDownloaded() && !e->HasFlag(SyncFileEntry::kPlaceholder) &&
                  e->GetPlaceholderInfo().IsEmpty();
      if (e == local || !e->IsCreated() || bare) c->EraseFileId(e);
      if (!e->IsCreated()) e->SetPlaceholder(false);
    }
    if (local->IsDownloaded() || local->HasFlag(SyncFileEntry::kPlaceholder) || !local->GetPlaceholderInfo().IsEmpty())
      c->AssignFileId(local, file_id_);
    if (local->HasContent()) c->GetListener()->OnHavePiecesChanged(local);
    if (local->IsCreated() && !local->HasFlag(SyncFileEntry::kPlaceholder))
      c->GetListener()->OnFileWantsDownload(local);
    if (!local->IsCreated() && local->GetType() != SyncFileEntry::kStream) c->FixConflictName(local);
    if (local->IsDownloaded()) c->RescanEntry(local);
    // Files kept below a deleted folder are the user's: looked at again, they
    // come back into the folder.
    for (const qstring& p : kept_) c->RescanPath(p);
    // The disk holds the peer's version now; so does the database. Once an
    // object went for a version of another type, that is recorded at once.
    if (takes_away_ && local->IsCreated())
      c->SaveEntriesNow({local});
    else
      c->SaveEntrySoon(local);
  } else {
    MarkFsError(local);
    if (!problem_.empty()) c->GetListener()->OnEntryFailed(local, problem_.c_str());
    // The run changed the path before a later step failed (an object of ours
    // went, and the version's own could not be made): the entry records what
    // is there now, so the retry makes the peer's version instead of taking
    // the absence for the user's removal. Stored at once, for a restart too.
    if (disk_record_changed_) {
      local->SetPlaceholderInfo(work_->GetPlaceholderInfo());
      c->SaveEntriesNow({local});
    }
    c->ScheduleFixFsErrors(string_fmt("file operation failed for entry \"%s\"", local->GetPath().c_str()).c_str());
  }
  // The tree entry holds the name now, or the job failed: either way the
  // claim ends.
  ReleaseDiskName();
  c->EntryModified();
  c->Journal("remote entry job complete for entry \"%s\"", local->GetPath().c_str());
  c->Journal("%s", local->Describe().c_str());
}
