// Shared fixtures of the storage and transfer-job tests: a folder with its
// ".sync" folder, a storage whose handles count their opens and reads, and
// running a job on the calling thread the way the disk I/O thread and the
// network thread would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/common/temp_dir.h"
#include "transfer/FileStorage.h"
#include "transfer/RootedHandle.h"
#include "transfer/TorrentJobs.h"

// A rooted file handle that counts what goes through it.
class CountingHandle : public RootedFileHandle {
 public:
  CountingHandle(const qstring& root, const qstring& path) : RootedFileHandle(root, path) {}
  bool Open(int mode, bool no_cache, uint32_t attributes) override {
    opens++;
    return RootedFileHandle::Open(mode, no_cache, attributes);
  }
  bool ReadAt(void* buffer, size_t count, int64_t offset) override {
    reads++;
    return RootedFileHandle::ReadAt(buffer, count, offset);
  }
  bool WriteAt(const void* bytes, size_t count, int64_t offset) override {
    writes++;
    return RootedFileHandle::WriteAt(bytes, count, offset);
  }
  bool WriteGatheredAt(const ByteSpan* parts, size_t count, int64_t offset) override {
    writes++;
    return fail_gathered.load() ? false : RootedFileHandle::WriteGatheredAt(parts, count, offset);
  }
  std::atomic<int> opens{0};
  std::atomic<int> reads{0};
  // Writes of either kind, each one system call's worth.
  std::atomic<int> writes{0};
  // Gathered writes fail (as on a handle that cannot gather).
  std::atomic<bool> fail_gathered{false};
};

// A storage whose handles are CountingHandles; records what its owner hears.
class CountingStorage : public FileStorage, public FileStorageOwner {
 public:
  CountingStorage() : FileStorage(this) {}
  CountingHandle& counting() { return static_cast<CountingHandle&>(*handle()); }
  void OnCloseHandlesCompleted(TorrentJob*) override { closes_done++; }
  bool WriteEntryAttributesTo(const char* path) override {
    attributes_written.push_back(path);
    return true;
  }
  int closes_done = 0;
  std::vector<std::string> attributes_written;

 protected:
  SyncHandlePtr MakeHandle(const qstring& path) override {
    return std::make_shared<CountingHandle>(paths().root, path);
  }
};

// A synchronised folder with its ".sync" folder, and the paths of one entry.
class StorageFolder : public ::testing::Test {
 protected:
  void SetUp() override;
  // The paths of the entry `rel` (its part, temporary and old files named by
  // `hash_name`).
  StoragePaths PathsOf(const std::string& rel, const std::string& hash_name = kHashName) const;
  // root/rel
  std::string P(const std::string& rel) const { return dir_ / rel; }

  static const char* const kHashName;
  TempDir dir_;
};

// Runs a job as the queue would: Execute on this thread, then Complete under
// the network lock, then destroys it. Answers the job's result.
int RunJob(TorrentJob* job);
// A job of `kind` over [offset, offset + bytes.size()) with `bytes` as its
// data (read jobs: a buffer of that size), run with RunJob. A read's bytes
// come back in *out.
int RunIO(FileStorage& storage, uint32_t kind, uint64_t offset, const std::string& bytes, std::string* out = nullptr,
          uint64_t piece = 0);
