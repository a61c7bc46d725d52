// The receiver's per-file path alone: a sender daemon that has already
// indexed N small files (1-6 KiB, 50 folders of 20) and sits idle, and a
// receiver daemon started with an empty folder. Timed from the receiver's
// start until its folder holds the same tree; what the sender's indexing
// costs is left out, and the receiver's CPU is its own process's. Reported
// per 1,000 files: wall seconds and the receiver's CPU seconds; also the
// receiver's peak resident set. The argument is N (5,000 and 50,000).
// Also when the receiver prepared its first download (what the exchange of
// entries took). QV_BENCH_PERF_DIR=DIR records the receiver with `perf` into
// DIR/receiver-files-N.data (QV_BENCH_PERF_CALLS=1 adds call graphs);
// QV_BENCH_LOG_DIR=DIR keeps the receiver's whole log there.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "bench/perf_recording.h"
#include "bench/proc_usage.h"
#include "bench/random_file.h"
#include "tests/daemon/sync_pair.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The sender is done indexing: its log says the first scan finished and it
// then spends under 2% of a core for a second.
bool wait_indexed(sync_pair::Pair& pair, int seconds) {
  const auto t0 = std::chrono::steady_clock::now();
  while (seconds_since(t0) < seconds && pair.Log(0).find("finished periodic scan") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ProcUsage before, after;
  while (seconds_since(t0) < seconds) {
    if (!read_proc_usage(pair.Running(0)->pid(), &before)) return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!read_proc_usage(pair.Running(0)->pid(), &after)) return false;
    if (after.cpu_s - before.cpu_s < 0.02) return true;
  }
  return false;
}

// Seconds from the log's first stamped line (the receiver's start) to the
// line of the first download it prepared; 0 when the log holds none (or was
// rotated past it).
double first_download(const std::string& log_path) {
  FILE* f = fopen(log_path.c_str(), "r");
  if (!f) return 0;
  char line[4096];
  double first = -1, at = 0;
  while (fgets(line, sizeof line, f)) {
    int h, m, s, ms;
    if (sscanf(line, "[%*8d %d:%d:%d.%d]", &h, &m, &s, &ms) != 4) continue;
    const double stamp = h * 3600.0 + m * 60.0 + s + ms / 1000.0;
    if (first < 0) first = stamp;
    if (strstr(line, "performing pre-download job")) {
      at = stamp - first;
      break;
    }
  }
  fclose(f);
  return at;
}

void BM_ReceiverFiles(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TempDir dir;
    sync_pair::Pair pair(dir, fresh_secret());
    const char* logs = getenv("QV_BENCH_LOG_DIR");
    if (logs && *logs) pair.SetGlobals(1, ", \"log_size\": 0");
    std::mt19937_64 rng(42);
    if (!write_many_small(pair.Folder(0), files, rng)) {
      state.SkipWithError("cannot write the files");
      return;
    }
    if (!pair.Start(0) || !wait_indexed(pair, 600)) {
      state.SkipWithError("the sender did not index its folder");
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (!pair.Start(1)) {
      state.SkipWithError("the receiver did not start");
      return;
    }
    std::string why;
    ProcUsage receiver;
    {
      PerfRecording recording(pair.Running(1)->pid(), "receiver-files-" + std::to_string(files), 999);
      why = pair.WaitConverged(1800);
      read_proc_usage(pair.Running(1)->pid(), &receiver);
    }
    const double seconds = seconds_since(t0);
    pair.Stop(0, SIGTERM);
    pair.Stop(1, SIGTERM);
    const double first_download_s = first_download(pair.Storage(1) + "/sync.log");
    if (logs && *logs)
      (void)!system(("mkdir -p '" + std::string(logs) + "' && cp '" + pair.Storage(1) + "/sync.log' '" + logs +
                     "/receiver-" + std::to_string(files) + ".log'")
                        .c_str());
    if (!why.empty()) {
      state.SkipWithError(("the receiver did not converge:\n" + why.substr(0, 2000)).c_str());
      return;
    }
    state.SetIterationTime(seconds);
    const double per_thousand = 1000.0 / files;
    state.counters["s_per_1000"] = seconds * per_thousand;
    state.counters["cpu_s_per_1000"] = receiver.cpu_s * per_thousand;
    state.counters["recv_MiB"] = static_cast<double>(receiver.peak_rss_kib) / 1024;
    state.counters["first_download_s"] = first_download_s;
    fprintf(stderr,
            "receiver, %d files: %.2f s (%.3f s and %.3f CPU s per 1,000 files), peak %.1f MiB, first download "
            "after %.2f s\n",
            files, seconds, seconds * per_thousand, receiver.cpu_s * per_thousand,
            static_cast<double>(receiver.peak_rss_kib) / 1024, first_download_s);
  }
}

BENCHMARK(BM_ReceiverFiles)->Arg(5000)->Arg(50000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
