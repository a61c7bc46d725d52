// Where a download's bytes go and which pieces can already be trusted, and
// the work after the last piece (see TorrentFile.h). Before a transfer
// fetches anything, a job on the disk I/O thread looks at the entry's own
// file and at what an earlier run may have left (suffix, temporary and part
// files) and chooses the download type; pieces count as held only from a
// record that fits the files on disk, or after they were hashed again. When
// every piece is held, the handles close and the finished download goes to
// the files controller.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/Clock.h"
#include "foundation/FileUtil.h"
#include "foundation/PathVector.h"
#include "net/network.h"
#include "platform/PlaceholderProgress.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "transfer/RootedHandle.h"
#include "transfer/SyncFileInfo.h"
#include "transfer/TorrentEntry.h"
#include "transfer/TorrentFile.h"
#include "transfer/TorrentFilesController.h"
#include "transfer/TorrentJobs.h"
#include "transfer/TorrentSession.h"
#include "transfer/TorrentThreadMessages.h"
#include "transfer/diskio.h"

namespace {

// Result of the post-download check when the transfer cannot finish.
constexpr int kPostDownloadRefused = 13;

qstring parent_of(const qstring& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return qstring();
  return qstring(path.substr(0, slash == 0 ? 1 : slash));
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

void TorrentFile::SetTypeAndHandle(int32_t type, const qstring* path) {
  download_type_.store(type);
  if (path) storage_->SetHandlePath(*path);
}

void TorrentFile::QueueEntryReset() {
  // The copy is taken under the lock: removal detaches the live reference.
  NetworkLock lock;
  if (controller_) controller_->QueueEntryMessage(std::make_unique<SyncResetHavePiecesThreadMessage>(*entry_));
}

void TorrentFile::QueueEntryChanged(bool flag) {
  NetworkLock lock;
  if (controller_) controller_->QueueEntryMessage(std::make_unique<EntryChangedOnDiskMessage>(*entry_, flag));
}

void TorrentFile::QueueUserJob(bool close_first, void (*function)(TorrentJob*), void (*completion)(TorrentJob*)) {
  TorrentJob* job;
  if (close_first)
    job = new CloseCallJob(TorrentJob::kCloseCall, storage_.get(), completion, this);
  else
    job = new UserJob(TorrentJob::kUser, storage_.get(), completion, this);
  job->function = function;
  job->abandon = AbandonJob;
  DiskIO::AddJob(job);
}

bool TorrentFile::WriteEntryAttributesTo(const char* path) { return entry_ && entry_->WriteAttributesTo(path); }

// ---------------------------------------------------------------------------
// The set-up job

// Set-up jobs that follow one another in a batch run together: their first
// halves, then the files controller's first pre-download steps under one
// hold of the core lock, then their second halves. The disk thread waits
// for the core lock once for them instead of once for each, and the lock is
// never held for disk work. A run is kept short (the sync thread waits
// meanwhile) and holds one job of a transfer at most: a second one looks at
// the disk only after the first is done, as it would on its own.
class TorrentFile::SetupJob final : public UserJob {
 public:
  using UserJob::UserJob;
  void Execute() override { ExecuteWith(nullptr, 0); }
  int64_t ExecuteWith(DiskIO::Job* const* next, int64_t count) override;

 private:
  static constexpr int64_t kMostPerRun = 8;
};

int64_t TorrentFile::SetupJob::ExecuteWith(DiskIO::Job* const* next, int64_t count) {
  SetupJob* run[kMostPerRun] = {this};
  int64_t n = 1;
  while (n < kMostPerRun && n - 1 < count) {
    auto* job = dynamic_cast<SetupJob*>(next[n - 1]);
    if (!job || std::any_of(run, run + n, [&](const SetupJob* in) { return in->user == job->user; })) break;
    run[n++] = job;
  }
  bool pre_download[kMostPerRun] = {};
  std::unique_ptr<PreDownloadStep> steps[kMostPerRun];
  bool any = false;
  for (int64_t i = 0; i < n; i++) {
    run[i]->result = static_cast<TorrentFile*>(run[i]->user)->BeginSetupDownloadType(&pre_download[i]);
    any = any || pre_download[i];
  }
  if (any) {
    CoreLock lock;
    for (int64_t i = 0; i < n; i++) {
      if (!pre_download[i]) continue;
      TorrentFile* t = static_cast<TorrentFile*>(run[i]->user);
      steps[i] = t->controller_->BeginPreDownload(*t->entry_);
    }
  }
  for (int64_t i = 0; i < n; i++) {
    if (run[i]->result != kSetupGoesOn) continue;
    run[i]->result = static_cast<TorrentFile*>(run[i]->user)->FinishSetupDownloadType(pre_download[i], steps[i].get());
  }
  return n - 1;
}

void TorrentFile::QueueSetupDownloadType() {
  qv_assert(network_lock_held());
  SetState(kRecheck);
  DiskIO::Wake();
  if (!InSession()) return;
  DropDownloadingPieces();
  auto* job = new SetupJob(TorrentJob::kUser, storage_.get(), SetupDone, this);
  job->abandon = AbandonJob;
  DiskIO::AddJob(job);
}

void TorrentFile::SetupDone(TorrentJob* job) {
  static_cast<TorrentFile*>(job->user)->OnSetupDownloadTypeCompleted(job->result);
}

int TorrentFile::BeginSetupDownloadType(bool* pre_download) {
  *pre_download = false;
  setup_error_.store(0);
  if (HasFlag(kRemoved)) return kSetupFailed;
  SyncFileInfo own;
  if (entry_->GetType() == ENTRY_FILE) own = SyncFileInfo(entry_->GetPath().c_str());
  if (!CheckOriginalFile(own)) return kSetupOriginalChanged;
  if (!CheckSuffixFile(pre_download)) return kSetupSuffixFailed;
  return kSetupGoesOn;
}

int TorrentFile::FinishSetupDownloadType(bool pre_download, PreDownloadStep* step) {
  if (pre_download) {
    bool restored = false;
    const int error = step ? step->Finish(&restored) : ENOENT;
    if (error != 0) {
      LogDebug("unable to setup torrent for file \"%s\"", entry_->GetPath());
      setup_error_.store(error);
      return kSetupSuffixFailed;
    }
    if (restored) {
      NetworkLock lock;
      storage_->Init(entry_->GetStoragePaths(), entry_->GetSize());
      return kSetupSuffixComplete;
    }
  }
  bool need_recheck = true;
  if (!SetupDownloadType(&need_recheck, pre_download)) return kSetupFailed;
  return need_recheck ? kSetupRecheck : kSetupDone;
}

bool TorrentFile::CheckOriginalFile(const SyncFileInfo& info) {
  if (entry_->GetType() != ENTRY_FILE) return true;
  if (info.Exists() && (info.error != 0 || info.GetModificationTime() == -1)) {
    LogDebug("unable to obtain file info for file \"%s\" - %d", entry_->GetPath(), info.error);
    return false;
  }
  // A file changed since it was recorded is never a source of held pieces.
  if (entry_->IsModifiedOnDisk(info)) {
    LogDebug("file \"%s\" is modified on disk (%s != %s) - rejecting until file info is updated", entry_->GetPath(),
             entry_->DescribeVersion(), entry_->DescribeVersion(info));
    return false;
  }
  return true;
}

bool TorrentFile::CheckSuffixFile(bool* pre_download) {
  *pre_download = false;
  if (entry_->IsDownloaded()) return true;
  size_t bits_length = 0;
  const uint8_t* bits = entry_->GetHaveBitfield(&bits_length);
  if (bits && bits_length > 0 && !storage_->HasDataFor(bits, bits_length, piece_length_)) return false;
  if (entry_->GetType() != ENTRY_FILE) return true;
  if (!controller_) return false;
  if (storage_->length() == 0) {
    qv_assert(storage_->length() != 0);
    return false;
  }
  *pre_download = true;
  return true;
}

bool TorrentFile::SetupDownloadType(bool* need_recheck, bool init_storage) {
  *need_recheck = true;
  // After the pre-download step the storage takes the entry's paths afresh:
  // at once where the set-up changes anything on disk, else in the one
  // locked section that also chooses the download type. The files are
  // looked at before either, under the paths the storage takes.
  const StoragePaths fresh = init_storage ? entry_->GetStoragePaths() : StoragePaths();
  auto init_now = [&] {
    if (!init_storage) return;
    NetworkLock lock;
    storage_->Init(fresh, entry_->GetSize());
    init_storage = false;
  };
  if (HasFlag(kRemoved)) {
    init_now();
    return false;
  }
  const StoragePaths& paths = init_storage ? fresh : storage_->paths();
  const qstring path = entry_->GetPath();
  auto remove = [&](const qstring& file) {
    int e = delete_below_root(paths.root, file);
    if (e != 0 && e != ENOENT) LogDebug("unable to delete \"%s\" - %d", file, e);
  };

  if (entry_->GetType() == ENTRY_STREAM) {
    qv_assert(!init_storage);
    const qstring owner = parent_of(path);
    if (!SyncFileInfo(owner.c_str()).Exists()) {
      LogDebug("stream \"%s\" owner does not exists on disk, setup download type has failed", path);
      return false;
    }
    if (SyncFileInfo(paths.suffix.c_str()).Exists()) {
      remove(paths.suffix);
    } else if (entry_->IsStreamInFile()) {
      const qstring file = entry_->GetStreamFilePath();
      LogDebug("stream \"%s\" is marked as stored in file, building path \"%s\"", path, file);
      create_directories(file.c_str());
    }
    *need_recheck = false;
    NetworkLock lock;
    if (entry_->IsDownloaded()) {
      MarkPiecesFromEntry();
      SetTypeAndHandle(kTypeRecheck, nullptr);
    } else {
      SetTypeAndHandle(kTypeSuffix, &paths.suffix);
    }
    return true;
  }

  qv_assert(path == paths.entry && entry_->GetType() == ENTRY_FILE);
  const SyncFileInfo own(paths.entry.c_str());
  const SyncFileInfo suffix(paths.suffix.c_str());
  const SyncFileInfo temp(paths.temp.c_str());
  const SyncFileInfo part(paths.part.c_str());
  const SyncFileInfo old(paths.old.c_str());
  const uint64_t recorded = entry_->GetHaveCount();
  // A new file with nothing left beside it: no file is touched before the
  // download type is chosen.
  if (own.Exists() || temp.Exists() || part.Exists() || old.Exists()) init_now();

  if (old.Exists()) {
    LogDebug("moving old file \"%s\" to trash", paths.old);
    if (controller_) controller_->MoveOldEntry(*entry_);
  }

  if (own.Exists()) {
    if (suffix.Exists()) remove(paths.suffix);
    if (temp.Exists() && part.Exists()) {
      // Changed blocks are written onto a copy in the temporary file while the
      // part file is still there: with both present the copy may be half
      // made, and neither is trusted.
      remove(paths.part);
      remove(paths.temp);
      QueueEntryReset();
      LogDebug("\"%s\" - download type:recheck, unfinished patch", path);
    } else if (temp.Exists()) {
      if (own.GetModificationTime() < temp.GetModificationTime() && recorded > 0) {
        NetworkLock lock;
        *need_recheck = false;
        MarkPiecesFromEntry();
        SetTypeAndHandle(kTypeNewFile, &paths.temp);
        LogDebug("\"%s\" - download type:newfile, already checked", path);
      } else {
        remove(paths.temp);
        QueueEntryReset();
        LogDebug("\"%s\" - download type:recheck, bad newfile", path);
      }
    } else if (part.Exists()) {
      if (own.GetModificationTime() < part.GetModificationTime() && recorded > 0) {
        LogDebug("\"%s\" - download type:partfile, going to verify partfile", path);
        int code = storage_->part_file().Open();
        storage_->part_file().Close();
        if (code == PartFile::kTableRepaired) {
          LogDebug("bad part-file for file \"%s\", starting recheck", path);
          QueueEntryReset();
          remove(paths.part);
        } else {
          NetworkLock lock;
          LogDebug("part-file verified,  \"%s\"", path);
          *need_recheck = false;
          MarkPiecesFromEntry();
          SetTypeAndHandle(kTypePartFile, nullptr);
          storage_->SetPartFileMode();
        }
      } else {
        remove(paths.part);
        QueueEntryReset();
        LogDebug("\"%s\" - download type:recheck, bad partfile", path);
      }
    } else if (recorded == entry_->GetPieceCount()) {
      NetworkLock lock;
      *need_recheck = false;
      MarkPiecesFromEntry();
      SetTypeAndHandle(kTypeRecheck, nullptr);
    } else {
      LogDebug("\"%s\" - download type:recheck", path);
    }
    return true;
  }

  if (temp.Exists()) remove(paths.temp);
  // A suffix file beside a part file may be a file whose patch never
  // finished: its recorded pieces are checked, never taken on trust.
  const bool patch_left = part.Exists();
  if (patch_left) remove(paths.part);
  const bool trusted = recorded > 0 && suffix.Exists() && !patch_left;
  // Also a file of one piece whose suffix file already has the entry's
  // size: a stale copy of that size must fail its hash, not become the new
  // version.
  const bool check = !trusted && suffix.Exists() && suffix.GetSize() > 0;
  {
    // One locked section: the storage's paths, where the bytes go, and the
    // pieces taken from the record or the record's reset.
    NetworkLock lock;
    if (init_storage) storage_->Init(fresh, entry_->GetSize());
    SetTypeAndHandle(kTypeSuffix, &paths.suffix);
    if (trusted) {
      *need_recheck = false;
      MarkPiecesFromEntry();
    } else {
      *need_recheck = check;
      QueueEntryReset();
    }
  }
  if (trusted)
    LogDebug("\"%s\" - download type:suffix, already checked", path);
  else if (check)
    LogDebug("\"%s\" - download type:suffix, will recheck", path);
  else
    LogDebug("\"%s\" - download type:suffix, empty", path);
  return true;
}

void TorrentFile::OnSetupDownloadTypeCompleted(int result) {
  if (HasFlag(kRemoved)) {
    CheckCanDelete();
    return;
  }
  switch (result) {
    case kSetupDone:
      LogShort("SetupDownloadType completed for file \"%s\", dt = %d", GetDisplayPath(), download_type_.load());
      BeginTransfer();
      break;
    case kSetupRecheck:
      LogShort("setup download type reported that full recheck needed for file \"%s\"", GetDisplayPath());
      StartFullRecheck();
      break;
    case kSetupSuffixComplete: {
      const qstring suffix = storage_->paths().suffix;
      LogShort("suffix file check reported that we have all pieces in file \"%s\"", suffix);
      SetTypeAndHandle(kTypeSuffix, &suffix);
      for (uint64_t i = 0; i < piece_count_; i++) MarkPieceHave(i);
      BeginTransfer();
      break;
    }
    case kSetupOriginalChanged:
      LogShort("original file check failed for file \"%s\", will post recheck", GetDisplayPath());
      QueueEntryChanged(false);
      SetError(2, "CheckOriginalFile");
      break;
    case kSetupSuffixFailed:
      LogShort("suffix file check failed for file \"%s\", will reset numpieces", GetDisplayPath());
      QueueEntryReset();
      // The error of the disk step that failed (a folder that may not be
      // written, a full disk); else the data is not there.
      SetError(setup_error_.load() != 0 ? setup_error_.load() : 2, "CheckSuffixFile");
      break;
    case kSetupFailed:
      LogShort("setup download type failed for file \"%s\", will reset numpieces", GetDisplayPath());
      QueueEntryReset();
      SetError(2, "SetupDownloadType");
      break;
    default: qv_assert(!"unknown set-up result"); break;
  }
}

// ---------------------------------------------------------------------------
// End of a full recheck

void TorrentFile::OnRecheckCompleted() {
  LogDebug("check completed, dt = %d", download_type_.load());
  if (HasFlag(kRemoved)) return;
  qv_assert(entry_->GetType() != ENTRY_STREAM);
  int64_t size = 0;
  if (const SyncHandlePtr& handle = storage_->handle()) {
    SyncFileInfo at(handle->GetPath().c_str());
    if (at.Exists() && at.error == 0) size = at.GetSize();
  }
  const uint64_t entry_size = entry_->GetSize();
  const bool all = HasFlag(kHasMetadata) && held_count_ == piece_count_;
  if (all && static_cast<uint64_t>(size) == entry_size) {
    LogDebug("recheck completed for file \"%s\", have all pieces", entry_->GetPath());
  } else if (is_regular_file(GetDisplayPath().c_str()) && !entry_->IsDownloaded()) {
    last_activity_.store(seconds_clock());
    const uint64_t missing = piece_count_ - held_count_;
    if (missing > 0 && missing * 100 / piece_count_ >= 90) {
      LogDebug("download using newfile (diff:%Lu) %s", missing * piece_length_, entry_->GetLogicalPath());
      // Too little of the old version is of use: a complete copy is written.
      ForgetHeldPieces();
      SetTypeAndHandle(kTypeNewFile, &storage_->paths().temp);
    } else if (missing > 0) {
      LogDebug("download using patch (diff:%Lu) %s", missing * piece_length_, entry_->GetLogicalPath());
      SetTypeAndHandle(kTypePartFile, nullptr);
      storage_->SetPartFileMode();
    } else if (static_cast<uint64_t>(size) > entry_size) {
      LogDebug("download using truncate (diff:%Lu) %s", uint64_t{0}, entry_->GetLogicalPath());
      connections_satisfied_ = true;
      SetTypeAndHandle(kTypeTruncate, nullptr);
    }
  }
  const int32_t type = download_type_.load();
  LogDebug("check completed, new dt = %d", type);
  if (static_cast<uint64_t>(size) > entry_size && type != kTypePartFile && type != kTypeTruncate) {
    TorrentJob* job = TorrentJob::Queue(TorrentJob::kPreAllocate, storage_.get(), PreallocateDone, this);
    job->abandon = AbandonJob;
    DiskIO::AddJob(job);
  } else if (all || type == kTypeTruncate) {
    BeginPostDownload();
  }
}

void TorrentFile::OnCloseHandlesCompleted(TorrentJob* job) {
  if (job->result != 0) SetError(job->result, "CloseHandles");
  LogDebug("closed all handles, fs_refs = %d", storage_->pending_jobs());
  if (HasFlag(kRemoved) && storage_->pending_jobs() == 0) {
    NetworkLock lock;
    CheckCanDelete();
  }
}

void TorrentFile::PreallocateDone(TorrentJob* job) {
  static_cast<TorrentFile*>(job->user)->OnPreallocateCompleted(job->result);
}

void TorrentFile::OnPreallocateCompleted(int result) {
  // The job may have been the last thing that held a removed transfer.
  if (HasFlag(kRemoved)) {
    CheckCanDelete();
    return;
  }
  if (result != 0) {
    SetError(result, "Preallocate");
    return;
  }
  if (HasFlag(kHasMetadata) && held_count_ == piece_count_) BeginPostDownload();
}

// ---------------------------------------------------------------------------
// Post-download work

void TorrentFile::BeginPostDownload() {
  SetState(kPostDownloadWork);
  // The disk I/O thread closes the handles; whether the download may finish
  // is asked once the close is back, under the network lock its completion
  // holds: the disk thread never waits for that lock here.
  QueueUserJob(true, nullptr, PostDownloadDone);
}

void TorrentFile::PostDownloadDone(TorrentJob* job) {
  TorrentFile* t = static_cast<TorrentFile*>(job->user);
  t->OnPostDownloadDone(t->DoPostDownloadWork());
}

int TorrentFile::DoPostDownloadWork() {
  ASSERT_NETWORK_LOCKED();
  const bool all = held_count_ == piece_count_;
  const bool meta = HasFlag(kHasMetadata);
  const bool removed = HasFlag(kRemoved);
  const int error = error_code_.load();
  if (error == 0 && all && meta && !removed) return 0;
  LogShort("error occurred during DoPostDownloadWork - tf error: %d, tf has pieces: %d, tf was deleted: %d", error,
           all ? 1 : 0, removed ? 1 : 0);
  return kPostDownloadRefused;
}

void TorrentFile::OnPostDownloadDone(int result) {
  if (result != 0) {
    SetError(result, "PostDownload");
  } else if (!HasFlag(kRemoved)) {
    const int32_t type = download_type_.load();
    if (type != kTypeRecheck || entry_->GetHaveCount() != entry_->GetPieceCount()) {
      if (controller_)
        controller_->QueueEntryMessage(std::make_unique<SyncTorrentFinishThreadMessage>(*entry_, type, this));
      connections_satisfied_ = true;
      DisconnectAllPeers();
    } else {
      SetState(kSeed);
    }
  }
  download_type_.store(kTypeRecheck);
  CheckCanDelete();
}

// ---------------------------------------------------------------------------
// Placeholder progress and disk space

void TorrentFile::QueuePlaceholderProgress() {
  if (!placeholder_progress_ || download_type_.load() != kTypeSuffix || entry_->GetType() == ENTRY_STREAM) return;
  auto* job = new UserJob(TorrentJob::kUser, storage_.get(), ProgressDone, this);
  job->words[0] = percent_complete_;
  job->function = ProgressJob;
  job->abandon = AbandonJob;
  DiskIO::AddJob(job);
}

void TorrentFile::ProgressJob(TorrentJob* job) {
  if (job->storage) SetPlaceholderProgress(job->storage->paths().suffix.c_str(), static_cast<int>(job->words[0]));
}

void TorrentFile::ProgressDone(TorrentJob* job) { static_cast<TorrentFile*>(job->user)->CheckCanDelete(); }

uint64_t TorrentFile::GetRequiredDiskSpace() const {
  const uint64_t size = entry_->GetSize();
  const int32_t mib = g_settings.max_file_size_for_versioning;
  const uint64_t versioning = mib > 0 ? static_cast<uint64_t>(mib) * 1048576 : 0;
  auto rest_beside = [&](const qstring& path) -> uint64_t {
    SyncFileInfo info(path.c_str());
    uint64_t have = info.Exists() && info.error == 0 ? static_cast<uint64_t>(info.GetSize()) : 0;
    return have < size ? size - have : 0;
  };
  switch (download_type_.load()) {
    case kTypeSuffix: return rest_beside(storage_->paths().suffix);
    // The changed blocks are written onto a whole copy of the file; below
    // the versioning limit the old version is kept beside the new one.
    case kTypePartFile: return size < versioning ? 2 * size : size;
    case kTypeNewFile: return rest_beside(storage_->paths().temp);
    case kTypeTruncate: return size < versioning ? size : 0;
    default: return 0;
  }
}
