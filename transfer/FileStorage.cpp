// The file storage of a transfer (see FileStorage.h).
#include "transfer/FileStorage.h"

#include <errno.h>

#include "foundation/Clock.h"
#include "foundation/SysEnv.h"
#include "foundation/qvlog.h"
#include "transfer/RootedHandle.h"
#include "transfer/SyncFileInfo.h"
#include "transfer/TorrentJobs.h"
#include "transfer/diskio.h"
#include "transfer/osfile.h"

namespace {

// Identities start at 1 and are never handed out twice, so that the block
// cache cannot mistake a new storage for a freed one at the same address.
std::atomic<uint64_t> g_next_identity{1};

// Open modes of the handle by job kind: read, write, hash one, hash.
constexpr int kOpenModes[] = {OPEN_READ_JOB, OPEN_WRITE_JOB, OPEN_HASH_ONE, OPEN_HASH};

// A handle whose `NeedsReopen` was asked less than this long ago is reused
// without asking again.
constexpr int64_t kReopenCheckSeconds = 2;

void close_done(TorrentJob* job) {
  FileStorageOwner* owner = static_cast<FileStorageOwner*>(job->user);
  qv_assert(owner != nullptr);
  if (owner) owner->OnCloseHandlesCompleted(job);
}

}  // namespace

FileStorage::FileStorage(FileStorageOwner* owner)
    : owner_(owner), identity_(g_next_identity.fetch_add(1)), last_check_(seconds_clock()) {}

FileStorage::~FileStorage() {
  qv_assert(pending_.load() == 0);
  CloseHandles();
}

void FileStorage::Init(const StoragePaths& paths, uint64_t length) {
  qv_assert(paths.handle_kind == HANDLE_FILE || paths.handle_kind == HANDLE_STREAM);
  CloseHandles();
  paths_ = paths;
  handle_kind_ = paths.handle_kind == HANDLE_STREAM ? HANDLE_STREAM : HANDLE_FILE;
  length_ = length;
  handle_ = MakeHandle(paths_.entry);
  part_file_.Reset(paths_.root, paths_.part, length);
}

SyncHandlePtr FileStorage::MakeHandle(const qstring& path) {
  return CreateRootedHandle(paths_.root, path, handle_kind_);
}

void FileStorage::SetPieceInfo(uint32_t piece_count, uint32_t piece_size) {
  piece_count_ = piece_count;
  piece_size_ = piece_size;
}

uint64_t FileStorage::GetPieceSize(uint64_t n) const {
  qv_assert(n < piece_count_);
  if (n + 1 == piece_count_) return length_ - n * piece_size_;
  return piece_size_;
}

void FileStorage::SetHandlePath(const qstring& path) {
  qv_assert_fatal(handle_kind_ != 0);
  // The old handle closes with its last reference.
  handle_ = MakeHandle(path);
  flags_.fetch_and(~kOpenedForWrite);
  lock_.reset();
}

SyncHandle* FileStorage::GetHandle(uint32_t use, int* error) {
  qv_assert_fatal(use <= kHash);
  if (!handle_) {
    // A job on a storage that was never initialised.
    qv_assert(handle_ != nullptr);
    *error = EINVAL;
    return nullptr;
  }
  if (handle_->IsOpen()) {
    bool reopen = false;
    int64_t now = seconds_clock();
    if (now - last_check_ >= kReopenCheckSeconds) {
      reopen = handle_->NeedsReopen();
      last_check_ = now;
    }
    bool opened_for_write = (flags_.load() & kOpenedForWrite) != 0;
    if (!reopen && (use != kWrite || opened_for_write)) return handle_.get();
    CloseHandles();
  }

  int64_t limit = get_max_file_size();
  if (limit >= 0 && length_ > static_cast<uint64_t>(limit)) {
    *error = kFileTooLarge;
    log_error("diskio: Error opening \"%s\": file is too large %Lu", handle_->GetPath().c_str(), length_);
    CloseHandles();
    return handle_.get();
  }

  const bool on_entry = handle_->GetPath() == paths_.entry;
  // Downloads write to the suffix, part or temporary file, never into the
  // user's own file: a write opening it is a programming error.
  qv_assert_fatal(!(use == kWrite && on_entry));

  if (on_entry && handle_kind_ == HANDLE_FILE) {
    std::shared_ptr<OppLock> lock = CreateOppLock(paths_.entry.c_str(), this);
    if (lock->error() != 0) {
      *error = lock->error();
      log_error("diskio: Error obtaining opp lock for \"%s\": %u", paths_.entry.c_str(),
                static_cast<uint32_t>(lock->error()));
      return handle_.get();
    }
    lock_ = lock;
  }

  if (handle_->Open(kOpenModes[use], false, FA_NORMAL)) {
    if (use == kWrite)
      flags_.fetch_or(kOpenedForWrite);
    else
      flags_.fetch_and(~kOpenedForWrite);
  } else {
    *error = handle_->GetError();
    log_error("diskio: Error opening \"%s\": %d", handle_->GetPath().c_str(), *error);
  }
  return handle_.get();
}

void FileStorage::CloseHandles() {
  if (handle_) {
    handle_->Close();
    flags_.fetch_and(~kOpenedForWrite);
    lock_.reset();
  }
  part_file_.Close();
}

void FileStorage::AddPendingJob() { pending_.fetch_add(1); }

void FileStorage::ReleasePendingJob() {
  int32_t before = pending_.fetch_sub(1);
  if (before <= 0) {
    // More releases than holds: keep the count at 0.
    assert_failed(__FILE__, __LINE__);
    pending_.fetch_add(1);
  }
}

void FileStorage::QueueClose() {
  TorrentJob* job = TorrentJob::Queue(TorrentJob::kClose, this, close_done, owner_);
  DiskIO::AddJob(job);
}

bool FileStorage::HasDataFor(const uint8_t* bitfield, size_t bitfield_bytes, uint64_t piece_size) const {
  uint64_t needed = 0;
  if (piece_size > 0) {
    for (uint64_t i = 0;; i++) {
      uint64_t end = (i + 1) * piece_size;
      bool have = i / 8 < bitfield_bytes && (bitfield[i / 8] >> (i % 8)) & 1;
      if (have) needed = end;
      // Past the bitfield no piece is held: the answer cannot change.
      if (end >= length_ || (i + 1) / 8 >= bitfield_bytes) break;
    }
    if (needed > length_) needed = length_;
  }
  if (IsPartFileMode()) return needed == 0 || is_regular_file(paths_.part.c_str());
  SyncFileInfo suffix(paths_.suffix.c_str());
  if (!suffix.Exists()) return true;
  return static_cast<uint64_t>(suffix.GetSize()) >= needed;
}

bool FileStorage::WriteEntryAttributes(const char* path) { return owner_ && owner_->WriteEntryAttributesTo(path); }

void FileStorage::OnLockBroken() {
  log_debug(2, "file \"%s\" opplock has been broken, will close handle to original file",
            lock_ ? lock_->path().c_str() : paths_.entry.c_str());
  if (handle_) handle_->Close();
}
