// Two qvsync daemons on loopback against `rsync -a` of the same data on the
// same machine: "many" (50,000 files of 1-6 KiB in nested folders) and
// "large" (one 1 GiB file), each timed from daemon start to the receiver
// holding the same tree. Reports both times, their ratio, the receiver's
// resident set at completion, and when the receiver began its first download
// (what indexing and the exchange of entries took). QV_BENCH_SYNC_SCALE (a
// divisor, default 1) shrinks both workloads for a quick look.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include "tests/daemon/sync_pair.h"

namespace {

int scale() {
  const char* s = getenv("QV_BENCH_SYNC_SCALE");
  int n = s ? atoi(s) : 1;
  return n > 0 ? n : 1;
}

bool write_random(const std::string& path, uint64_t size, std::mt19937_64& rng) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<uint64_t> block(1 << 17);
  for (uint64_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, block.size() * 8));
    if (fwrite(block.data(), 1, n, f) != n) {
      fclose(f);
      return false;
    }
    done += n;
  }
  return fclose(f) == 0;
}

// The workload's files below `root`.
bool make_many(const std::string& root, int files, std::mt19937_64& rng) {
  for (int i = 0; i < files; i++) {
    const std::string d1 = root + "/d" + std::to_string(i % 50);
    const std::string d2 = d1 + "/e" + std::to_string((i / 50) % 20);
    mkdir(d1.c_str(), 0755);
    mkdir(d2.c_str(), 0755);
    const uint64_t size = 1024 + rng() % (5 * 1024 + 1);
    if (!write_random(d2 + "/f" + std::to_string(i), size, rng)) return false;
  }
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run(benchmark::State& state, bool many) {
  for (auto _ : state) {
    TempDir dir;
    sync_pair::Pair pair(dir, fresh_secret());
    std::mt19937_64 rng(42);
    const bool made = many ? make_many(pair.Folder(0), 50000 / scale(), rng)
                           : write_random(pair.Folder(0) + "/large.bin", (uint64_t{1} << 30) / scale(), rng);
    if (!made) {
      state.SkipWithError("cannot write the workload");
      return;
    }

    // rsync of the same data to a third directory.
    const std::string copy = dir / "rsync-copy";
    auto t0 = std::chrono::steady_clock::now();
    const std::string command = "rsync -a '" + pair.Folder(0) + "/' '" + copy + "/'";
    if (system(command.c_str()) != 0) {
      state.SkipWithError("rsync -a failed (is rsync installed?)");
      return;
    }
    const double rsync_s = seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    if (!pair.Start(0) || !pair.Start(1)) {
      state.SkipWithError("a daemon did not start");
      return;
    }
    // The first download the receiver prepares marks the end of what comes
    // before any content moves: the sender's indexing and the exchange of
    // entries.
    double first_download_s = 0;
    for (int i = 0; i < 18000 && first_download_s == 0; i++) {
      if (pair.Log(1).find("performing pre-download job") != std::string::npos) first_download_s = seconds_since(t0);
      if (first_download_s == 0) usleep(100000);
    }
    const std::string why = pair.WaitConverged(many ? 1800 : 900);
    const double sync_s = seconds_since(t0);
    const uint64_t rss = sync_pair::rss_kib(pair.Running(1)->pid());
    pair.Stop(0, SIGTERM);
    pair.Stop(1, SIGTERM);
    if (!why.empty()) {
      state.SkipWithError(("the receiver did not converge:\n" + why).c_str());
      return;
    }
    state.SetIterationTime(sync_s);
    state.counters["rsync_s"] = rsync_s;
    state.counters["qvsync_s"] = sync_s;
    state.counters["ratio"] = sync_s / rsync_s;
    state.counters["first_download_s"] = first_download_s;
    state.counters["receiver_rss_MiB"] = static_cast<double>(rss) / 1024;
  }
}

void BM_SyncVsRsyncMany(benchmark::State& state) { run(state, true); }
void BM_SyncVsRsyncLarge(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_SyncVsRsyncMany)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SyncVsRsyncLarge)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
