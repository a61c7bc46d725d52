// A daemon holding 50,000 small files (1-6 KiB, 50 folders of 20) once its
// first index is done: its wake-ups per second at rest (voluntary and
// involuntary context switches of all its threads over 10 s), and the CPU
// seconds of a periodic rescan that finds nothing changed (from the log's
// "started periodic scan" to "finished periodic scan", with the rescan
// interval set to 30 s), against the CPU seconds of `rsync -a` copying the
// same files into an empty folder. "rescan_per_rsync" is the ratio.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "bench/proc_usage.h"
#include "bench/random_file.h"
#include "tests/daemon/sync_pair.h"

namespace {

constexpr int kFiles = 50000;
constexpr int kQuietSeconds = 10;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Context switches of each thread of the process so far, by thread id.
std::map<std::string, uint64_t> context_switches(pid_t pid) {
  std::map<std::string, uint64_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return out;
  while (dirent* d = readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    const std::string status = slurp_file(tasks + "/" + d->d_name + "/status");
    uint64_t& total = out[d->d_name];
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      size_t at = status.find(key);
      if (at != std::string::npos) total += strtoull(status.c_str() + at + strlen(key), nullptr, 10);
    }
  }
  closedir(dir);
  return out;
}

// The wake-ups per second over the spell, and a line naming the threads
// that woke more than once a second.
double wakeups_per_second(pid_t pid, const std::map<std::string, uint64_t>& before,
                          const std::map<std::string, uint64_t>& after, std::string* busiest) {
  uint64_t total = 0;
  for (const auto& [tid, n] : after) {
    auto it = before.find(tid);
    const uint64_t woke = n - (it == before.end() ? 0 : it->second);
    total += woke;
    if (woke > kQuietSeconds) {
      std::string name = slurp_file("/proc/" + std::to_string(pid) + "/task/" + tid + "/comm");
      while (!name.empty() && name.back() == '\n') name.pop_back();
      *busiest += " " + name + " " + std::to_string(woke / kQuietSeconds) + "/s";
    }
  }
  return static_cast<double>(total) / kQuietSeconds;
}

// How often `text` occurs in the log.
size_t count_in(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
  return n;
}

// Waits until the log holds `text` `times` times; false on time-out.
bool wait_count(sync_pair::Pair& pair, const std::string& text, size_t times, int seconds) {
  const auto t0 = std::chrono::steady_clock::now();
  while (seconds_since(t0) < seconds) {
    if (count_in(pair.Log(0), text) >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void BM_IdleDaemon50kFiles(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    sync_pair::Pair pair(dir, fresh_secret());
    pair.SetGlobals(0, ", \"folder_rescan_interval\": 30");
    std::mt19937_64 rng(42);
    if (!write_many_small(pair.Folder(0), kFiles, rng)) {
      state.SkipWithError("cannot write the files");
      return;
    }
    // rsync's copy of the same files, for the rescan's yardstick.
    ProcUsage rsync_root, rsync_others;
    const std::string copy = dir / "rsync-copy";
    if (run_sampled({"rsync", "-a", pair.Folder(0) + "/", copy + "/"}, &rsync_root, &rsync_others) != 0) {
      state.SkipWithError("rsync -a failed (is rsync installed?)");
      return;
    }
    const double rsync_cpu = rsync_root.cpu_s + rsync_others.cpu_s;
    if (!pair.Start(0) || !wait_count(pair, "finished periodic scan", 1, 900)) {
      state.SkipWithError("the daemon did not index its folder");
      return;
    }
    // Work that follows the first index (saving, hashing queues) settles.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const pid_t pid = pair.Running(0)->pid();
    const auto switches_before = context_switches(pid);
    std::this_thread::sleep_for(std::chrono::seconds(kQuietSeconds));
    std::string busiest;
    const double wakeups = wakeups_per_second(pid, switches_before, context_switches(pid), &busiest);
    // QV_BENCH_IDLE_STRACE=FILE: 3 s of the idle daemon's waits, for finding who wakes.
    if (const char* trace = getenv("QV_BENCH_IDLE_STRACE"); trace && *trace)
      (void)!system(("timeout -s INT 3 strace -f -tt -e trace=futex,epoll_wait,epoll_pwait,poll,ppoll,select,"
                     "nanosleep,clock_nanosleep,read -o '" +
                     std::string(trace) + "' -p " + std::to_string(pid) + " 2>/dev/null")
                        .c_str());
    // The next periodic rescan, with nothing changed.
    if (!wait_count(pair, "started periodic scan", 2, 120)) {
      state.SkipWithError("no second periodic scan");
      return;
    }
    ProcUsage before, after;
    read_proc_usage(pid, &before);
    const bool finished = wait_count(pair, "finished periodic scan", 2, 600);
    read_proc_usage(pid, &after);
    pair.Stop(0, SIGTERM);
    if (!finished) {
      state.SkipWithError("the rescan did not finish");
      return;
    }
    const double rescan_cpu = after.cpu_s - before.cpu_s;
    state.SetIterationTime(rescan_cpu > 0 ? rescan_cpu : 1e-6);
    state.counters["idle_wakeups_per_s"] = wakeups;
    state.counters["rescan_cpu_s"] = rescan_cpu;
    state.counters["rsync_cpu_s"] = rsync_cpu;
    state.counters["rescan_per_rsync"] = rsync_cpu > 0 ? rescan_cpu / rsync_cpu : 0;
    state.counters["peak_MiB"] = static_cast<double>(after.peak_rss_kib) / 1024;
    fprintf(stderr, "idle: threads waking more than once a second:%s\n", busiest.empty() ? " none" : busiest.c_str());
    fprintf(stderr, "idle: %.1f wake-ups/s; rescan %.2f CPU s, rsync -a %.2f CPU s (ratio %.2f)\n", wakeups, rescan_cpu,
            rsync_cpu, rsync_cpu > 0 ? rescan_cpu / rsync_cpu : 0);
  }
}

BENCHMARK(BM_IdleDaemon50kFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
