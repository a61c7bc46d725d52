// Two qvsync daemons on loopback against two Syncthing instances on loopback
// and `rsync -a`, on the same data in one interleaved run on the same
// machine: "many" (50,000 files of 1-6 KiB in nested folders), "many5k"
// (5,000 such files) and "large" (one 1 GiB file of random bytes). The data is made once; each tool gets a
// fresh copy of it as its source (copied and flushed before its clock
// starts) and an empty destination, and is timed from its start to the
// destination holding the same tree (names, sizes, SHA-1 of the content,
// permission bits, modification times): the clock stops when the look that
// found it so began, so the comparison's own hashing (a second or more for
// the large file) is not counted, as it is not for rsync. Reported for each tool: seconds,
// and for its sending and its receiving side the CPU seconds and the peak
// resident set; the ratios qvsync/Syncthing and qvsync/rsync; for qvsync
// also when the receiver began its first download (what indexing and the
// exchange of entries took). rsync's receiving side is its receiver and
// generator processes together; Syncthing's sides are its working processes
// (not their monitor processes). Syncthing's settings: syncthing_pair.h.
// QV_BENCH_SYNC_SCALE (a divisor, default 1) shrinks both workloads for a
// quick look; QV_BENCH_PERF_DIR=DIR records each qvsync daemon with `perf`
// (scripts/bench-sync --profile); QV_BENCH_SYNC_ONLY=qvsync runs qvsync alone
// (no ratios); QV_BENCH_LOG_DIR=DIR keeps both qvsync logs there. Skips when syncthing is not installed
// (scripts/bench-sync installs it, builds the release build and runs this).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "bench/perf_recording.h"
#include "bench/proc_usage.h"
#include "bench/qvsync_binary.h"
#include "bench/random_file.h"
#include "bench/syncthing_pair.h"
#include "tests/daemon/sync_pair.h"

namespace {

// Whether only qvsync runs (QV_BENCH_SYNC_ONLY=qvsync), for profiling it.
bool qvsync_only() {
  const char* s = getenv("QV_BENCH_SYNC_ONLY");
  return s && std::string(s) == "qvsync";
}

int scale() {
  const char* s = getenv("QV_BENCH_SYNC_SCALE");
  int n = s ? atoi(s) : 1;
  return n > 0 ? n : 1;
}

// The least time between two looks for the end of a sync: a tenth of a second
// would add up to that to a tool's time against rsync's, timed to its exit.
// Walking the tree takes longer on the large sets, and the wait grows with it.
constexpr std::chrono::milliseconds kLookGap{5};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool shell(const std::string& command) { return system(command.c_str()) == 0; }

// A copy of the data as a tool's source, written out to disk so that no tool
// pays for another's write-back.
bool copy_data(const std::string& data, const std::string& to) {
  return shell("mkdir -p '" + to + "' && cp -a '" + data + "/.' '" + to + "/' && sync");
}

struct Outcome {
  double seconds = 0;
  ProcUsage sender, receiver;
  std::string error;
};

Outcome run_rsync(const std::string& dir, const std::string& data) {
  Outcome o;
  const std::string source = dir + "/rsync-source", copy = dir + "/rsync-copy";
  if (!copy_data(data, source)) {
    o.error = "cannot copy the data";
    return o;
  }
  auto t0 = std::chrono::steady_clock::now();
  int code = run_sampled({"rsync", "-a", source + "/", copy + "/"}, &o.sender, &o.receiver);
  o.seconds = seconds_since(t0);
  if (code != 0) o.error = "rsync -a failed (is rsync installed?)";
  shell("rm -rf '" + source + "' '" + copy + "'");
  return o;
}

Outcome run_syncthing(const std::string& dir, const std::string& data, bool many) {
  Outcome o;
  const std::string source = dir + "/syncthing-source", copy = dir + "/syncthing-copy";
  {
    SyncthingPair pair(dir, source, copy);
    if (!pair.Error().empty()) {
      o.error = pair.Error();
      return o;
    }
    if (!copy_data(data, source)) {
      o.error = "cannot copy the data";
      return o;
    }
    auto t0 = std::chrono::steady_clock::now();
    if (!pair.Start(0) || !pair.Start(1)) {
      o.error = "syncthing did not start";
      return o;
    }
    auto seen = t0;
    const std::string why = sync_pair::wait_converged(source, copy, many ? 1800 : 900, &seen, kLookGap);
    o.seconds = std::chrono::duration<double>(seen - t0).count();
    read_proc_usage(pair.WorkerPid(0), &o.sender);
    read_proc_usage(pair.WorkerPid(1), &o.receiver);
    if (!why.empty()) o.error = "Syncthing did not converge:\n" + why + pair.Output(1).substr(0, 4000);
  }
  shell("rm -rf '" + source + "' '" + copy + "'");
  return o;
}

Outcome run_qvsync(const TempDir& dir, const std::string& data, bool many, const std::string& set,
                   double* first_download_s) {
  Outcome o;
  sync_pair::Pair pair(dir, fresh_secret());
  // The daemon beside this benchmark binary, as the other benchmarks run it:
  // a copy of a build's qvsync and bench/ compares that build.
  pair.SetBinary(qvsync_binary_path());
  // Logs kept for reading are kept whole: no rotation into archives.
  if (const char* logs = getenv("QV_BENCH_LOG_DIR"); logs && *logs)
    for (int side : {0, 1}) pair.SetGlobals(side, ", \"log_size\": 0");
  if (!copy_data(data, pair.Folder(0))) {
    o.error = "cannot copy the data";
    return o;
  }
  auto t0 = std::chrono::steady_clock::now();
  if (!pair.Start(0) || !pair.Start(1)) {
    o.error = "a daemon did not start";
    return o;
  }
  auto profile_sender = std::make_unique<PerfRecording>(pair.Running(0)->pid(), "sender-" + set, 499);
  auto profile_receiver = std::make_unique<PerfRecording>(pair.Running(1)->pid(), "receiver-" + set, 499);
  // The first download the receiver prepares marks the end of what comes
  // before any content moves: the sender's indexing and the exchange of
  // entries. The log is read on from where the last look stopped.
  *first_download_s = 0;
  const std::string marker = "performing pre-download job";
  std::string tail;
  const std::string log_path = pair.Storage(1) + "/sync.log";
  FILE* log = nullptr;
  for (int i = 0; i < 90000 && *first_download_s == 0; i++) {
    if (!log) log = fopen(log_path.c_str(), "r");
    char buffer[1 << 16];
    size_t n = log ? fread(buffer, 1, sizeof buffer, log) : 0;
    if (n > 0) {
      tail.append(buffer, n);
      if (tail.find(marker) != std::string::npos) *first_download_s = seconds_since(t0);
      tail.erase(0, tail.size() > marker.size() ? tail.size() - marker.size() : 0);
      continue;
    }
    if (log) {
      clearerr(log);
      // A rotation puts a new file under the name.
      struct stat now_there, open_one;
      if (stat(log_path.c_str(), &now_there) == 0 && fstat(fileno(log), &open_one) == 0 &&
          now_there.st_ino != open_one.st_ino) {
        fclose(log);
        log = nullptr;
        continue;
      }
    }
    usleep(20000);
  }
  if (log) fclose(log);
  auto seen = t0;
  const std::string why = pair.WaitConverged(many ? 1800 : 900, &seen, kLookGap);
  o.seconds = std::chrono::duration<double>(seen - t0).count();
  read_proc_usage(pair.Running(0)->pid(), &o.sender);
  read_proc_usage(pair.Running(1)->pid(), &o.receiver);
  profile_sender.reset();
  profile_receiver.reset();
  pair.Stop(0, SIGTERM);
  pair.Stop(1, SIGTERM);
  if (!why.empty()) o.error = "the qvsync receiver did not converge:\n" + why;
  if (const char* logs = getenv("QV_BENCH_LOG_DIR"); logs && *logs) {
    const std::string to = std::string(logs) + "/" + set + "-";
    shell("mkdir -p '" + std::string(logs) + "' && cp '" + pair.Storage(0) + "/sync.log' '" + to +
          "sender.log' && cp '" + pair.Storage(1) + "/sync.log' '" + to + "receiver.log'");
  }
  shell("rm -rf '" + pair.Folder(0) + "' '" + pair.Folder(1) + "'");
  return o;
}

void report(benchmark::State& state, const char* name, const Outcome& o) {
  const std::string n = name;
  state.counters[n + "_s"] = o.seconds;
  state.counters[n + "_send_cpu_s"] = o.sender.cpu_s;
  state.counters[n + "_recv_cpu_s"] = o.receiver.cpu_s;
  state.counters[n + "_send_MiB"] = static_cast<double>(o.sender.peak_rss_kib) / 1024;
  state.counters[n + "_recv_MiB"] = static_cast<double>(o.receiver.peak_rss_kib) / 1024;
  state.counters[n + "_send_kfaults"] = static_cast<double>(o.sender.minor_faults) / 1000;
  state.counters[n + "_recv_kfaults"] = static_cast<double>(o.receiver.minor_faults) / 1000;
  fprintf(stderr, "  %-9s %9.2f s   sender %8.2f CPU s %8.1f MiB   receiver %8.2f CPU s %8.1f MiB\n", name, o.seconds,
          o.sender.cpu_s, static_cast<double>(o.sender.peak_rss_kib) / 1024, o.receiver.cpu_s,
          static_cast<double>(o.receiver.peak_rss_kib) / 1024);
}

// `files` small files, or the one large file when 0.
void run(benchmark::State& state, int files) {
  const bool many = files > 0;
  const char* set = files >= 50000 ? "many" : many ? "many5k" : "large";
  if (!qvsync_only() && syncthing_program().empty()) {
    state.SkipWithError("syncthing is not installed: apt-get install syncthing, or run scripts/bench-sync");
    return;
  }
  for (auto _ : state) {
    TempDir dir;
    const std::string data = dir / "data";
    mkdir(data.c_str(), 0755);
    std::mt19937_64 rng(42);
    const bool made = many ? write_many_small(data, files / scale(), rng)
                           : write_random(data + "/large.bin", (uint64_t{1} << 30) / scale(), rng);
    if (!made) {
      state.SkipWithError("cannot write the workload");
      return;
    }
    const Outcome rsync = qvsync_only() ? Outcome{} : run_rsync(dir.path(), data);
    const Outcome syncthing = qvsync_only() ? Outcome{} : run_syncthing(dir.path(), data, many);
    double first_download_s = 0;
    const Outcome qvsync = run_qvsync(dir, data, many, set, &first_download_s);
    for (const Outcome* o : {&rsync, &syncthing, &qvsync}) {
      if (!o->error.empty()) {
        state.SkipWithError(o->error.c_str());
        return;
      }
    }
    state.SetIterationTime(qvsync.seconds);
    fprintf(stderr, "%s:\n", set);
    if (qvsync_only()) {
      report(state, "qvsync", qvsync);
      fprintf(stderr, "  qvsync's first download after %.2f s\n", first_download_s);
      continue;
    }
    report(state, "rsync", rsync);
    report(state, "syncthing", syncthing);
    report(state, "qvsync", qvsync);
    state.counters["qvsync_per_syncthing"] = qvsync.seconds / syncthing.seconds;
    state.counters["qvsync_per_rsync"] = qvsync.seconds / rsync.seconds;
    state.counters["qvsync_first_download_s"] = first_download_s;
    fprintf(stderr, "  qvsync/Syncthing %.2f   qvsync/rsync %.2f   qvsync's first download after %.2f s\n",
            qvsync.seconds / syncthing.seconds, qvsync.seconds / rsync.seconds, first_download_s);
  }
}

void BM_SyncCompareMany(benchmark::State& state) { run(state, 50000); }
void BM_SyncCompareMany5k(benchmark::State& state) { run(state, 5000); }
void BM_SyncCompareLarge(benchmark::State& state) { run(state, 0); }

BENCHMARK(BM_SyncCompareMany)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SyncCompareMany5k)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SyncCompareLarge)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
