// The disk jobs of a transfer: read a range for a peer, write a received
// block, hash a piece, close the file, give it its final length, or run a
// function of the transfer on the disk I/O thread. Each is bound to the
// transfer's FileStorage and completes on the network thread (owner 0). In
// part-file mode reads, writes and hashes go to the part file first.
#pragma once

#include <cstdint>
#include <memory>

#include "transfer/MultiHash.h"
#include "transfer/diskio.h"

class FileStorage;
class PartFile;
class SyncHandle;

// A piece's SHA-1 fed by its write jobs in the order they run on the disk
// I/O thread, for as long as each write starts where the last one ended.
// Made on the network thread; only write jobs touch it until the piece's
// last write has completed: `next` and `in_order` on the disk worker, `sha`
// on the disk queue's CPU worker (see WriteJob::CpuWork).
struct PieceStreamHash {
  SHA1Hasher sha;
  uint64_t next = 0;     // bytes of the piece taken for hashing so far
  bool in_order = true;  // false once a write did not start at `next`
};

class TorrentJob : public DiskIO::Job {
 public:
  enum Kind : uint32_t {
    kRead = 0,
    kWrite = 1,
    kHashOne = 2,
    kHash = 3,
    kClose = 4,
    kPreAllocate = 5,
    kCloseCall = 6,
    kUser = 7,
  };
  // Result codes besides the system's error numbers.
  static constexpr int kStorageClosed = 2;  // also: a part-file block is missing
  using Function = void (*)(TorrentJob* job);

  // A job of kind kRead to kPreAllocate on `storage`, not yet queued: the
  // caller fills in the range, the buffer and its words, then DiskIO::AddJob.
  // Any other kind is a fatal error.
  static TorrentJob* Queue(uint32_t kind, FileStorage* storage, Function completion, void* user);
  // For kCloseCall and kUser, whose `function` the caller sets.
  TorrentJob(uint32_t kind, FileStorage* storage, Function completion, void* user);
  // A job destroyed without its completion (refused while stopping, or
  // dropped by the queue's stop) gives back its storage count and runs
  // `abandon`, both under the network lock.
  ~TorrentJob() override;

  // Network thread: gives back the storage count, then runs the completion.
  void Complete() final;
  // Reads, writes and hashes: result 2 on a closed storage, else the I/O.
  void Execute() override;
  // (storage identity, offset): one storage's jobs run by ascending offset.
  DiskIO::SortKey GetSortKey() const override;

  // The operation on the part file / through the storage's handle, on
  // `count` bytes at `offset`. The base versions report a misuse.
  virtual int PartFileIO(PartFile& part, uint64_t count, uint64_t offset);
  virtual int FileIO(SyncHandle& handle, uint64_t count, uint64_t offset);

  // Where a read or write job's bytes start in the buffer.
  uint8_t* data() const { return buffer + header_size; }

  const uint32_t kind;
  // Bytes kept free in front of the data (a peer's reply header).
  uint8_t header_size = 0;
  // The piece a write job's block belongs to (its block cache group).
  uint64_t piece = 0;
  bool completed = false;
  // Held from construction to completion (or destruction).
  FileStorage* storage;
  uint64_t offset = 0;
  uint64_t length = 0;
  // Read and write jobs: not owned; the completion hands it on or back.
  uint8_t* buffer = nullptr;
  // Hash jobs: the state the job feeds; freed with the job.
  std::unique_ptr<MultiHash> hash;
  // Write jobs: the piece's running hash, fed with the bytes written when
  // they start at `in_piece` == its `next`.
  std::shared_ptr<PieceStreamHash> stream;
  uint64_t in_piece = 0;
  int result = 0;
  Function completion;
  // What the completion reports to; cleared by a poster that goes away.
  void* user;
  // The poster's own words (piece record, block index, request...).
  uintptr_t words[2] = {0, 0};
  // kCloseCall, kUser: run on the disk I/O thread with the job.
  Function function = nullptr;
  // Frees what the poster put in a job that will never complete.
  Function abandon = nullptr;

 protected:
  // The range, clipped to the file, through the part file and the handle.
  int DoIO();
  // "ReadFile error" line of a failed read or hash.
  void LogReadError(uint64_t at, uint64_t count, bool part_file) const;
};

class ReadJob : public TorrentJob {
 public:
  using TorrentJob::TorrentJob;
  int PartFileIO(PartFile& part, uint64_t count, uint64_t offset) override;
  int FileIO(SyncHandle& handle, uint64_t count, uint64_t offset) override;
};

class WriteJob : public TorrentJob {
 public:
  using TorrentJob::TorrentJob;
  int PartFileIO(PartFile& part, uint64_t count, uint64_t offset) override;
  int FileIO(SyncHandle& handle, uint64_t count, uint64_t offset) override;
  // Blocks that follow each other in one file go to the disk in one write
  // (up to kGatherBytes): a write per block costs more in system calls than
  // in copying on a fast disk.
  int64_t ExecuteWith(DiskIO::Job* const* next, int64_t count) override;
  static constexpr uint64_t kGatherBytes = 1 << 20;
  // Feeds the piece's running hash with the bytes written.
  uint64_t CpuWorkBytes() const override { return unhashed_; }
  void CpuWork() override;

 private:
  // After a write of `count` bytes: takes them for the piece's running hash
  // when they follow what it has taken so far.
  void FeedStream(uint64_t count);
  // Written whole through the handle, with nothing for the block cache.
  bool Gatherable() const;

  // Bytes written and taken for the running hash, not yet hashed.
  uint64_t unhashed_ = 0;
};

class HashJob : public TorrentJob {
 public:
  using TorrentJob::TorrentJob;
  int PartFileIO(PartFile& part, uint64_t count, uint64_t offset) override;
  int FileIO(SyncHandle& handle, uint64_t count, uint64_t offset) override;
};

class HashOneJob : public HashJob {
 public:
  using HashJob::HashJob;
};

class CloseJob : public TorrentJob {
 public:
  using TorrentJob::TorrentJob;
  void Execute() override;
  DiskIO::SortKey GetSortKey() const override;
};

class PreAllocateJob : public TorrentJob {
 public:
  using TorrentJob::TorrentJob;
  void Execute() override;
};

class CloseCallJob : public TorrentJob {
 public:
  using TorrentJob::TorrentJob;
  void Execute() override;
};

class UserJob : public TorrentJob {
 public:
  using TorrentJob::TorrentJob;
  void Execute() override;
};
