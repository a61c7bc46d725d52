// Fixtures of the storage and transfer-job tests (see storage_support.h).
#include "tests/transfer/storage_support.h"

#include <sys/stat.h>

#include "transfer/TorrentJobs.h"

// Default `hash_name` of `PathsOf`; `FakeEntry`'s default `hash_name` is the same string, so both
// fixtures name the same part, temp and old files in ".sync".
const char* const StorageFolder::kHashName = "0123456789ABCDEF0123456789ABCDEF01234567";

void StorageFolder::SetUp() {
  ASSERT_TRUE(dir_.ok());
  // `PathsOf` puts the part, temp and old files inside ".sync", so that folder must exist first;
  // `SetUp` fails if `mkdir` fails, for example because the folder already exists.
  ASSERT_EQ(mkdir((dir_ / ".sync").c_str(), 0755), 0);
}

StoragePaths StorageFolder::PathsOf(const std::string& rel, const std::string& hash_name) const {
  StoragePaths p;
  p.root = dir_.path().c_str();
  p.entry = P(rel).c_str();
  p.suffix = (P(rel) + ".qvs").c_str();
  p.part = P(".sync/" + hash_name + ".SyncPart").c_str();
  p.temp = P(".sync/" + hash_name + ".SyncTemp").c_str();
  p.old = P(".sync/" + hash_name + ".SyncOld").c_str();
  p.handle_kind = HANDLE_FILE;
  return p;
}

int RunJob(TorrentJob* job) {
  job->Execute();
  // The result is read before `Complete` and `delete`, because the job no longer exists after
  // `delete`.
  int result = job->result;
  job->Complete();
  delete job;
  return result;
}

int RunIO(FileStorage& storage, uint32_t kind, uint64_t offset, const std::string& bytes, std::string* out,
          uint64_t piece) {
  // The job reads from or writes into this local copy, which outlives `RunJob`; for a read, it is
  // what lands in `*out`.
  std::string buffer = bytes;
  TorrentJob* job = TorrentJob::Queue(kind, &storage, nullptr, nullptr);
  job->offset = offset;
  job->length = buffer.size();
  job->piece = piece;
  job->buffer = reinterpret_cast<uint8_t*>(buffer.data());
  // Hash jobs need a `MultiHash` to hash into; other kinds leave `hash` unset.
  if (kind == TorrentJob::kHash || kind == TorrentJob::kHashOne) job->hash = std::make_unique<MultiHash>(true);
  int result = RunJob(job);
  if (out) *out = buffer;
  return result;
}
