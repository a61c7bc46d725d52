// Receiving a 1 GiB file through the transfer jobs: 32 KiB blocks written by
// write jobs, each 1 MiB piece hashed by a hash-one job once its blocks are
// written (from the block cache), completions collected the way the network
// thread does, with a few pieces in flight. In the same iteration `dd` writes
// a file of the same size and `sha1sum` reads it back; the "ratio" counter is
// their time over ours (above 1: the jobs are faster). Also in part-file mode,
// where the blocks go to a part file and the hash reads them back from it.
// The folder is $QV_BENCH_DIR, else the current folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Thread.h"
#include "net/network.h"
#include "transfer/BlockCache.h"
#include "transfer/FileStorage.h"
#include "transfer/TorrentJobs.h"
#include "transfer/diskio.h"

namespace {

constexpr uint64_t kTotal = uint64_t{1} << 30;
constexpr uint32_t kPiece = 1 << 20;
constexpr uint64_t kBlock = BlockCache::kBlockSize;
constexpr uint64_t kPieces = kTotal / kPiece;
constexpr uint64_t kBlocksPerPiece = kPiece / kBlock;
// Pieces being written or hashed at once: well inside the cache's budget.
constexpr uint64_t kInFlight = 8;

std::string BenchDir() {
  const char* dir = getenv("QV_BENCH_DIR");
  return std::string(dir && *dir ? dir : ".") + "/qv_bench_transfer";
}

std::vector<uint8_t>& PieceBytes() {
  static std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(kPiece);
    uint32_t x = 2463534242u;
    for (auto& b : v) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    return v;
  }();
  return data;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The transfer's side: what is in flight and what has finished.
struct Receiver {
  FileStorage* storage;
  uint64_t next_piece = 0;
  uint64_t hashed = 0;
  uint64_t writes_left[kPieces] = {};
  bool failed = false;

  static void OnWritten(TorrentJob* job) {
    auto* r = static_cast<Receiver*>(job->user);
    if (job->result != 0) r->failed = true;
    if (--r->writes_left[job->piece] == 0) r->PostHash(job->piece);
  }
  static void OnHashed(TorrentJob* job) {
    auto* r = static_cast<Receiver*>(job->user);
    if (job->result != 0) r->failed = true;
    job->hash->whole()->finish();
    r->hashed++;
    r->PostPiece();
  }
  void PostPiece() {
    if (next_piece >= kPieces) return;
    uint64_t p = next_piece++;
    writes_left[p] = kBlocksPerPiece;
    for (uint64_t b = 0; b < kBlocksPerPiece; b++) {
      TorrentJob* job = TorrentJob::Queue(TorrentJob::kWrite, storage, OnWritten, this);
      job->offset = p * kPiece + b * kBlock;
      job->length = kBlock;
      job->piece = p;
      job->buffer = PieceBytes().data() + b * kBlock;
      DiskIO::AddJob(job);
    }
  }
  void PostHash(uint64_t p) {
    TorrentJob* job = TorrentJob::Queue(TorrentJob::kHashOne, storage, OnHashed, this);
    job->offset = p * kPiece;
    job->length = kPiece;
    job->hash = std::make_unique<MultiHash>(true);
    DiskIO::AddJob(job);
  }
};

struct Owner : FileStorageOwner {
  bool closed = false;
  void OnCloseHandlesCompleted(TorrentJob*) override { closed = true; }
  bool WriteEntryAttributesTo(const char*) override { return true; }
};

// One download of the whole file; false when a job failed.
bool ReceiveFile(bool part_file_mode) {
  const std::string root = BenchDir();
  StoragePaths paths;
  paths.root = root.c_str();
  paths.entry = (root + "/file").c_str();
  paths.suffix = (root + "/file.qvs").c_str();
  paths.part = (root + "/.sync/FEEDFACE.SyncPart").c_str();
  Owner owner;
  FileStorage storage(&owner);
  storage.Init(paths, kTotal);
  storage.SetPieceInfo(static_cast<uint32_t>(kPieces), kPiece);
  storage.SetHandlePath(paths.suffix);
  if (part_file_mode) storage.SetPartFileMode();

  Receiver receiver;
  receiver.storage = &storage;
  {
    NetworkLock lock;
    for (uint64_t i = 0; i < kInFlight; i++) receiver.PostPiece();
  }
  bool close_queued = false;
  while (!owner.closed) {
    {
      NetworkLock lock;
      DiskIO::RunCompletedJobs(DiskIO::NetworkOwnerId());
      if (receiver.hashed == kPieces && !close_queued) {
        storage.QueueClose();
        close_queued = true;
      }
    }
    std::this_thread::yield();
  }
  unlink(paths.suffix.c_str());
  unlink(paths.part.c_str());
  return !receiver.failed;
}

double DdAndSha1sum() {
  const std::string file = BenchDir() + "/dd.out";
  std::string command =
      "dd if=/dev/zero of='" + file + "' bs=1M count=1024 status=none && sha1sum '" + file + "' > /dev/null";
  auto start = std::chrono::steady_clock::now();
  int status = system(command.c_str());
  double seconds = Seconds(start);
  unlink(file.c_str());
  return status == 0 ? seconds : -1;
}

void BM_ReceiveFile_VersusDdAndSha1sum(benchmark::State& state) {
  const bool part_file_mode = state.range(0) != 0;
  const std::string root = BenchDir();
  mkdir(root.c_str(), 0755);
  mkdir((root + "/.sync").c_str(), 0755);
  Thread disk(DiskIO::Stop);
  DiskIO::Start(&disk);
  CreateGlobalBlockCache();

  double dd_total = 0, jobs_total = 0;
  for (auto _ : state) {
    double dd = DdAndSha1sum();
    auto start = std::chrono::steady_clock::now();
    bool ok = ReceiveFile(part_file_mode);
    double jobs = Seconds(start);
    if (dd < 0 || !ok) {
      state.SkipWithError(dd < 0 ? "dd or sha1sum failed" : "a transfer job failed");
      break;
    }
    state.SetIterationTime(jobs);
    dd_total += dd;
    jobs_total += jobs;
  }
  DiskIO::Stop(&disk);
  rmdir((root + "/.sync").c_str());
  rmdir(root.c_str());
  if (jobs_total > 0) {
    state.counters["dd_sha1sum_s"] = dd_total / static_cast<double>(state.iterations());
    state.counters["jobs_s"] = jobs_total / static_cast<double>(state.iterations());
    state.counters["ratio"] = dd_total / jobs_total;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

BENCHMARK(BM_ReceiveFile_VersusDdAndSha1sum)
    ->ArgName("part_file")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

}  // namespace
