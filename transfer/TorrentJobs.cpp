// The transfer disk jobs (see TorrentJobs.h).
#include "transfer/TorrentJobs.h"

#include <errno.h>

#include <typeinfo>
#include <vector>

#include "foundation/qvlog.h"
#include "net/network.h"
#include "transfer/BlockCache.h"
#include "transfer/FileStorage.h"
#include "transfer/PartFile.h"
#include "transfer/RootedHandle.h"
#include "transfer/SyncHandle.h"
#include "transfer/osfile.h"

namespace {

// Hashing reads this much at a time.
constexpr uint64_t kHashChunk = 131072;
// Log mask of the transfer's own lines.
constexpr uint32_t kLogTransfer = 2;
// Where a failed handle read or write is reported from.
constexpr int kReadSite = 132;
constexpr int kWriteSite = 180;

void log_handle_error(int error, int site, uint64_t offset, uint64_t count) {
  log_error("IO Error:%d line:%d pos:%Ld count:%d", error, site, static_cast<int64_t>(offset), static_cast<int>(count));
}

}  // namespace

// ---------------------------------------------------------------------------
// TorrentJob

TorrentJob* TorrentJob::Queue(uint32_t kind, FileStorage* storage, Function completion, void* user) {
  switch (kind) {
    case kRead: return new ReadJob(kind, storage, completion, user);
    case kWrite: return new WriteJob(kind, storage, completion, user);
    case kHashOne: return new HashOneJob(kind, storage, completion, user);
    case kHash: return new HashJob(kind, storage, completion, user);
    case kClose: return new CloseJob(kind, storage, completion, user);
    case kPreAllocate: return new PreAllocateJob(kind, storage, completion, user);
    default: qv_assert_fatal(kind <= kPreAllocate); return nullptr;
  }
}

TorrentJob::TorrentJob(uint32_t kind, FileStorage* storage, Function completion, void* user)
    : kind(kind), storage(storage), completion(completion), user(user) {
  if (storage) storage->AddPendingJob();
}

TorrentJob::~TorrentJob() {
  if (completed || (!storage && !abandon)) return;
  // The transfer decides under the network lock whether its storage may go;
  // the count is given back under the same lock. The queue never destroys a
  // job while it holds its own mutex, so this cannot wait on a network
  // thread that waits on the queue.
  NetworkLock lock;
  if (storage) storage->ReleasePendingJob();
  storage = nullptr;
  if (abandon) abandon(this);
}

void TorrentJob::Complete() {
  NetworkLock lock;
  qv_assert(!completed);
  if (storage) {
    storage->ReleasePendingJob();
    storage = nullptr;
  }
  if (completion) completion(this);
  completed = true;
}

void TorrentJob::Execute() {
  if (!storage) {
    qv_assert(storage != nullptr);
    result = EINVAL;
    return;
  }
  if (storage->IsClosed()) {
    result = kStorageClosed;
    return;
  }
  result = DoIO();
}

DiskIO::SortKey TorrentJob::GetSortKey() const { return DiskIO::SortKey{storage ? storage->identity() : 0, offset}; }

int TorrentJob::PartFileIO(PartFile&, uint64_t, uint64_t) {
  assert_failed(__FILE__, __LINE__);
  return 0;
}

int TorrentJob::FileIO(SyncHandle&, uint64_t, uint64_t) {
  assert_failed(__FILE__, __LINE__);
  return 0;
}

int TorrentJob::DoIO() {
  FileStorage& s = *storage;
  // A range that starts past the end of the file is refused: nothing is
  // written or read beyond the length the metadata gives.
  if (offset > s.length()) return EINVAL;
  uint64_t count = s.length() - offset < length ? s.length() - offset : length;
  if (count == 0 && kind != kWrite) return 0;
  int code = 0;
  if (s.IsPartFileMode()) {
    code = PartFileIO(s.part_file(), count, offset);
    if (code == 0 || kind == kWrite) return code;
  }
  SyncHandle* handle = s.GetHandle(kind, &code);
  if (handle && handle->IsOpen()) return FileIO(*handle, count, offset);
  return code;
}

void TorrentJob::LogReadError(uint64_t at, uint64_t count, bool part_file) const {
  const SyncHandlePtr& handle = storage->handle();
  log_error("ReadFile error: %s:%Ld:%d:%d:%d", handle ? handle->GetPath().c_str() : "", static_cast<int64_t>(at),
            static_cast<int>(count), static_cast<int>(length), static_cast<int>(kind + (part_file ? 16 : 0)));
}

// ---------------------------------------------------------------------------
// Reads, writes and hashes

int ReadJob::PartFileIO(PartFile& part, uint64_t count, uint64_t offset) {
  int code = part.Read(data(), count, offset, false);
  if (code == PartFile::kBlockMissing) LogReadError(offset, count, true);
  return code;
}

int ReadJob::FileIO(SyncHandle& handle, uint64_t count, uint64_t offset) {
  if (handle.ReadAt(data(), static_cast<size_t>(count), static_cast<int64_t>(offset))) return 0;
  int code = handle.GetError();
  log_handle_error(code, kReadSite, offset, count);
  if (code == 2) LogReadError(offset, count, storage->IsPartFileMode());
  return code;
}

int WriteJob::PartFileIO(PartFile& part, uint64_t count, uint64_t offset) {
  int code = part.Write(data(), count, offset);
  if (code == 0) FeedStream(count);
  return code;
}

void WriteJob::FeedStream(uint64_t count) {
  if (!stream || !stream->in_order) return;
  if (in_piece != stream->next) {
    // Out of order: the piece is checked by a hash job that reads it back.
    stream->in_order = false;
    return;
  }
  // The bytes are hashed in CpuWork, on the disk queue's CPU worker, while
  // the disk worker writes the next blocks; that worker takes the jobs in
  // this order, so the piece's hash still sees them in order.
  qv_assert(unhashed_ == 0);
  unhashed_ = count;
  stream->next += count;
}

void WriteJob::CpuWork() {
  if (unhashed_ == 0) return;
  stream->sha.update(data(), static_cast<size_t>(unhashed_));
  unhashed_ = 0;
}

bool WriteJob::Gatherable() const {
  if (!storage || storage->IsClosed() || storage->IsPartFileMode() || length == 0) return false;
  const FileStorage& s = *storage;
  if (offset > s.length() || s.length() - offset < length) return false;
  // The cases where FileIO puts the block in the cache are left to it.
  return !(GlobalBlockCache() && !stream && s.piece_size() > 0 && piece < s.piece_count());
}

int64_t WriteJob::ExecuteWith(DiskIO::Job* const* next, int64_t count) {
  int64_t also = 0;
  uint64_t bytes = length;
  if (Gatherable()) {
    while (also < count) {
      if (typeid(*next[also]) != typeid(WriteJob)) break;
      auto* w = static_cast<WriteJob*>(next[also]);
      if (w->storage != storage || w->offset != offset + bytes || bytes + w->length > kGatherBytes || !w->Gatherable())
        break;
      bytes += w->length;
      also++;
    }
  }
  if (also == 0) {
    Execute();
    return 0;
  }
  int code = 0;
  SyncHandle* handle = storage->GetHandle(kind, &code);
  bool written = false;
  if (handle && handle->IsOpen()) {
    std::vector<ByteSpan> parts;
    parts.reserve(static_cast<size_t>(also) + 1);
    parts.push_back(ByteSpan{data(), static_cast<size_t>(length)});
    for (int64_t k = 0; k < also; k++) {
      auto* w = static_cast<WriteJob*>(next[k]);
      parts.push_back(ByteSpan{w->data(), static_cast<size_t>(w->length)});
    }
    written = handle->WriteGatheredAt(parts.data(), parts.size(), static_cast<int64_t>(offset));
    if (written && offset + bytes == storage->length() && !handle->Truncate(static_cast<int64_t>(offset + bytes)))
      written = false;
  }
  if (!written) {
    // Each block on its own, with its own error, as without gathering.
    Execute();
    for (int64_t k = 0; k < also; k++) next[k]->Execute();
    return also;
  }
  result = 0;
  FeedStream(length);
  for (int64_t k = 0; k < also; k++) {
    auto* w = static_cast<WriteJob*>(next[k]);
    w->result = 0;
    w->FeedStream(w->length);
  }
  return also;
}

int WriteJob::FileIO(SyncHandle& handle, uint64_t count, uint64_t offset) {
  FileStorage& s = *storage;
  BlockCache* cache = GlobalBlockCache();
  bool cached = false;
  // A write that feeds its piece's running hash leaves nothing in the cache:
  // a hash job, when one is needed after all, reads the piece back.
  if (cache && !stream && s.piece_size() > 0 && piece < s.piece_count()) {
    uint64_t in_piece = offset % s.GetPieceSize(0);
    // The cache hands blocks back one after another: a block shorter than
    // the transfer block must end its piece, or the bytes after it would be
    // taken from the wrong place.
    if (count % BlockCache::kBlockSize == 0 || in_piece + count == s.GetPieceSize(piece))
      cached = cache->Put(s.identity(), static_cast<uint32_t>(piece), in_piece, data(), count);
  }
  if (!handle.WriteAt(data(), static_cast<size_t>(count), static_cast<int64_t>(offset))) {
    int code = handle.GetError();
    log_handle_error(code, kWriteSite, offset, count);
    // The piece must not pass its check from memory while the disk lacks it.
    if (cached) cache->DropGroup(s.identity(), static_cast<uint32_t>(piece));
    return code;
  }
  if (offset + count == s.length() && !handle.Truncate(static_cast<int64_t>(offset + count))) return handle.GetError();
  FeedStream(count);
  return 0;
}

int HashJob::PartFileIO(PartFile& part, uint64_t count, uint64_t offset) {
  int code = part.Hash(hash.get(), count, offset);
  if (code == PartFile::kBlockMissing) LogReadError(offset, count, true);
  return code;
}

int HashJob::FileIO(SyncHandle& handle, uint64_t count, uint64_t offset) {
  FileStorage& s = *storage;
  BlockCache* cache = GlobalBlockCache();
  std::vector<uint8_t> chunk(static_cast<size_t>(count < kHashChunk ? count : kHashChunk));
  int code = 0;
  for (uint64_t at = offset, left = count; left > 0;) {
    uint64_t n = left < kHashChunk ? left : kHashChunk;
    bool from_cache = cache && cache->Take(s.identity(), at, s.piece_size(), chunk.data(), n);
    if (!from_cache && !handle.ReadAt(chunk.data(), static_cast<size_t>(n), static_cast<int64_t>(at))) {
      code = handle.GetError();
      break;
    }
    if (hash) hash->Update(chunk.data(), static_cast<size_t>(n));
    at += n;
    left -= n;
  }
  if (cache && s.piece_size() > 0) cache->DropGroup(s.identity(), static_cast<uint32_t>(offset / s.piece_size()));
  if (code == 2) LogReadError(offset, count, s.IsPartFileMode());
  return code;
}

// ---------------------------------------------------------------------------
// Close, preallocation, functions

void CloseJob::Execute() {
  if (!storage) return;
  storage->CloseHandles();
  if (BlockCache* cache = GlobalBlockCache()) cache->DropFile(storage->identity());
}

DiskIO::SortKey CloseJob::GetSortKey() const {
  // After every other job of its storage in the batch.
  return DiskIO::SortKey{storage ? storage->identity() : 0, UINT64_MAX};
}

void PreAllocateJob::Execute() {
  result = 0;
  if (!storage || !storage->handle()) {
    result = EINVAL;
    return;
  }
  FileStorage& s = *storage;
  s.CloseHandles();
  const StoragePaths& paths = s.paths();
  const qstring& root = paths.root;
  qstring target = s.handle()->GetPath();
  const bool moved_aside = target == paths.entry;
  if (moved_aside) {
    target = paths.suffix;
    int e = rename_below_root(root, paths.entry, target);
    if (e) {
      result = e;
      log_info(kLogTransfer, "PreAllocateJob: failed to rename file %s -> %s %d", paths.entry.c_str(), target.c_str(),
               e);
      return;
    }
  }
  // The user's file never stays under the other name: whatever fails, it
  // goes back to its own path.
  auto put_back = [&] {
    if (!moved_aside) return;
    int e = rename_below_root(root, target, paths.entry);
    if (e) {
      if (result == 0) result = e;
      log_info(kLogTransfer, "PreAllocateJob: failed to rename file %s -> %s %d", target.c_str(), paths.entry.c_str(),
               e);
    }
  };

  int fd = open_path_below_root(root, target, OPEN_WRITE_JOB, FA_NORMAL);
  if (fd < 0) {
    result = errno;
    log_info(kLogTransfer, "PreAllocateJob: failed to open file %s %d", target.c_str(), result);
    put_back();
    return;
  }
  int64_t size = get_fd_size(fd);
  int e = size < 0 ? errno : 0;
  if (e == 0 && static_cast<uint64_t>(size) != s.length()) e = truncate_fd(fd, static_cast<int64_t>(s.length()));
  close_fd(&fd);
  if (e) {
    result = e;
    log_info(kLogTransfer, "PreAllocateJob: failed to set file pointer %s %d", target.c_str(), e);
    put_back();
    return;
  }
  if (moved_aside) {
    s.WriteEntryAttributes(target.c_str());
    put_back();
  }
}

void CloseCallJob::Execute() {
  if (storage) storage->CloseHandles();
  if (function) function(this);
}

void UserJob::Execute() {
  if (function) function(this);
}
