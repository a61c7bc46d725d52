// Downloads through the transfer object, in one process, from scripted peers
// that serve the file's blocks from memory: the picker hands out blocks,
// write jobs store them, every piece is hashed before it counts, and the
// test loop collects completions in the network thread's place.
// - DownloadVsSha1sum: a 1 GiB file in 2 MiB pieces from one peer; in the
//   same iteration `sha1sum` reads the downloaded file. Verifying every piece
//   is the floor of a download, so the "ratio" counter (sha1sum time over
//   download time) says how close we come to it.
// - PickerWith50Connections: a 256 MiB file in 256 KiB pieces from 50 peers
//   that each hold a random part of it; "picker_ns_per_block" is the
//   processor time spent in picks that handed out blocks, per block, and
//   "empty_pick_ns" the time of a pick that found nothing to hand out.
// The folder is $QV_BENCH_DIR, else the current folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/Thread.h"
#include "net/network.h"
#include "runtime/SettingsRecords.h"
#include "runtime/SyncMessageThread.h"
#include "tests/transfer/scripted_peer.h"
#include "tests/transfer/torrent_fakes.h"
#include "transfer/BlockCache.h"
#include "transfer/TorrentFile.h"
#include "transfer/TorrentSession.h"
#include "transfer/diskio.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string BenchDir() {
  const char* dir = getenv("QV_BENCH_DIR");
  return std::string(dir && *dir ? dir : ".") + "/qv_bench_torrent";
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The disk I/O thread, the block cache and the sync thread (deletions run
// there), started once for every benchmark of this file.
void StartThreads() {
  static Thread disk(DiskIO::Stop);
  static Thread sync;
  static bool started = false;
  if (started) return;
  started = true;
  network_lock_init();
  g_settings.max_torrent_metadata_size = 16;
  DiskIO::Start(&disk);
  CreateGlobalBlockCache();
  SyncMessageThread::Instance()->Start(&sync);
}

// A file's bytes, its entry and metadata, and the files controller.
struct File {
  File(uint64_t size, uint64_t piece_length, const char* name) {
    content.resize(size);
    std::mt19937_64 random(size);
    for (size_t i = 0; i + 8 <= content.size(); i += 8) {
      uint64_t v = random();
      memcpy(&content[i], &v, 8);
    }
    key = CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str());
    controller = std::make_shared<TestController>(key);
    metadata = BuildMetadata(content.data(), size, piece_length, key.get());
    entry.root = BenchDir();
    entry.rel = name;
    entry.size = size;
    entry.pieces = (size + piece_length - 1) / piece_length;
    memcpy(entry.file_hash, metadata.file_hash, 20);
    memset(entry.info_hash, name[0], 20);
  }
  std::vector<uint8_t> content;
  std::shared_ptr<FolderKey> key;
  std::shared_ptr<TestController> controller;
  BuiltMetadata metadata;
  FakeEntry entry;
};

// Collects completions, with the network lock held per round, until `done`.
template <typename F>
bool Pump(F done) {
  auto limit = Clock::now() + std::chrono::minutes(5);
  for (;;) {
    {
      NetworkLock lock;
      DiskIO::RunCompletedJobs(DiskIO::NetworkOwnerId());
      if (done()) return true;
    }
    if (Clock::now() > limit) return false;
    std::this_thread::yield();
  }
}

// A started transfer of the file, downloading (its suffix file removed first).
TorrentFile* Downloading(File& file) {
  unlink((BenchDir() + "/" + file.entry.rel + ".qvs").c_str());
  auto* t = new TorrentFile;
  t->Init(file.entry.Clone(), file.controller);
  {
    NetworkLock lock;
    TorrentSession::Instance()->AddTorrentFile(t);
    t->LoadStoredMetadata(file.metadata.buffer.begin(), static_cast<size_t>(file.metadata.buffer.size()));
    t->Start();
  }
  Pump([&] { return t->state() == TorrentFile::kDownload || t->error_code() != 0; });
  return t;
}

// Serves from every peer until the finish message is queued.
bool Download(File& file, TorrentFile* t, const std::vector<std::unique_ptr<ScriptedPeer>>& peers) {
  return Pump([&] {
    for (auto& p : peers) p->Serve();
    return file.controller->Find("SyncTorrentFinishThreadMessage") != nullptr || t->error_code() != 0;
  });
}

void Finish(File& file, TorrentFile* t) {
  file.controller->Take();
  {
    NetworkLock lock;
    t->Remove();
  }
  Pump([&] { return !TorrentSession::Instance()->Contains(t); });
}

void DownloadVsSha1sum(benchmark::State& state) {
  StartThreads();
  mkdir(BenchDir().c_str(), 0755);
  mkdir((BenchDir() + "/.sync").c_str(), 0755);
  File file(uint64_t{1} << 30, 2 << 20, "big.bin");
  const std::string path = BenchDir() + "/big.bin.qvs";
  double download_total = 0, sha1sum_total = 0;
  for (auto _ : state) {
    TorrentFile* t = Downloading(file);
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    peers.push_back(std::make_unique<ScriptedPeer>(t, file.content.data(), file.content.size(), 1));
    peers[0]->max_requests = 64;
    peers[0]->budget = 4 << 20;
    {
      NetworkLock lock;
      peers[0]->Attach();
    }
    auto started = Clock::now();
    bool ok = Download(file, t, peers);
    const double download = Seconds(started);
    ok = ok && t->error_code() == 0 && t->held_count() == t->piece_count();
    Finish(file, t);

    started = Clock::now();
    const bool hashed = system(("sha1sum '" + path + "' > /dev/null").c_str()) == 0;
    const double sha1sum = Seconds(started);
    if (!ok || !hashed) {
      state.SkipWithError(ok ? "sha1sum failed" : "the download failed");
      break;
    }
    download_total += download;
    sha1sum_total += sha1sum;
    state.SetIterationTime(download);
  }
  unlink(path.c_str());
  if (download_total > 0) {
    state.counters["download_s"] = download_total / static_cast<double>(state.iterations());
    state.counters["sha1sum_s"] = sha1sum_total / static_cast<double>(state.iterations());
    state.counters["ratio"] = sha1sum_total / download_total;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{1} << 30));
}

void PickerWith50Connections(benchmark::State& state) {
  StartThreads();
  mkdir(BenchDir().c_str(), 0755);
  mkdir((BenchDir() + "/.sync").c_str(), 0755);
  constexpr int kConnections = 50;
  File file(uint64_t{256} << 20, 256 << 10, "many.bin");
  const size_t pieces = static_cast<size_t>(file.entry.pieces);
  uint64_t picked = 0, pick_ns = 0, empty = 0, empty_ns = 0;
  std::mt19937 random(7);
  for (auto _ : state) {
    TorrentFile* t = Downloading(file);
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    for (int i = 0; i < kConnections; i++) {
      peers.push_back(
          std::make_unique<ScriptedPeer>(t, file.content.data(), file.content.size(), static_cast<uint8_t>(i + 1)));
      // Each remote holds about half the file; the first one all of it, so
      // that every piece has a source.
      std::vector<bool> has(pieces);
      for (size_t p = 0; p < pieces; p++) has[p] = i == 0 || random() % 2 == 0;
      peers.back()->SetPieces(has);
      peers.back()->max_requests = 8;
      peers.back()->budget = 256 << 10;
      NetworkLock lock;
      peers.back()->Attach();
      t->UpdateAvailabilityFromBitfield(peers.back()->piece_bits.begin(),
                                        static_cast<size_t>(peers.back()->piece_bits.size()), 1);
    }
    auto started = Clock::now();
    bool ok = Download(file, t, peers) && t->error_code() == 0;
    state.SetIterationTime(Seconds(started));
    for (auto& p : peers) {
      picked += p->picked;
      pick_ns += p->pick_ns;
      empty += p->empty_picks;
      empty_ns += p->empty_pick_ns;
    }
    Finish(file, t);
    if (!ok) {
      state.SkipWithError("the download failed");
      break;
    }
  }
  unlink((BenchDir() + "/many.bin.qvs").c_str());
  if (picked > 0) {
    state.counters["picker_ns_per_block"] = static_cast<double>(pick_ns) / static_cast<double>(picked);
    state.counters["blocks"] = static_cast<double>(picked) / static_cast<double>(state.iterations());
    if (empty > 0) state.counters["empty_pick_ns"] = static_cast<double>(empty_ns) / static_cast<double>(empty);
  }
}

BENCHMARK(DownloadVsSha1sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(PickerWith50Connections)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace
