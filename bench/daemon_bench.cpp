// The daemon's start and stop with no folders: from the start of the process
// until its log says the core is up, and from SIGTERM until the process has
// ended (which includes waiting for the next once-a-second timer, where the
// signal becomes the shutdown request). Runs the qvsync binary built beside
// this benchmark's folder.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/qvsync_binary.h"

namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, so a log that does not exist yet counts
// as empty.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls every 200 microseconds for up to 30 seconds and searches only past offset from, so a line
// left by an earlier run in the same log does not count.
bool wait_for_log(const std::string& log, size_t from, const char* text) {
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    std::string content = read_file(log);
    if (content.size() > from && content.find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

void BM_Daemon_StartAndStop(benchmark::State& state) {
  std::string binary = qvsync_binary_path();
  if (access(binary.c_str(), X_OK) != 0) {
    state.SkipWithError("qvsync is not built beside the benchmarks");
    return;
  }
  char tmpl[] = "/tmp/qvbench.XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::string dir = tmpl;
  std::string storage = dir + "/storage";
  mkdir(storage.c_str(), 0700);
  std::string conf = dir + "/t.conf";
  std::ofstream(conf) << "{\"storage_path\": \"" << storage
                      << "\", \"agree_to_EULA\": \"yes\", \"device_name\": \"bench\"}";
  std::string log = storage + "/sync.log";

  double up_ms = 0, stop_ms = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    // The log's size before this start is the offset wait_for_log searches from.
    size_t from = read_file(log).size();
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      // The child discards the daemon's stderr; exit codes 120 and 121 tell a failed redirect from
      // a failed exec apart.
      if (!freopen("/dev/null", "w", stderr)) _exit(120);
      execl(binary.c_str(), binary.c_str(), "--config", conf.c_str(), static_cast<char*>(nullptr));
      _exit(121);
    }
    // A core that never comes up is killed and reaped so no process is left behind, and the
    // remaining runs are abandoned.
    if (!wait_for_log(log, from, "Core is up")) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      state.SkipWithError("the core did not come up");
      break;
    }
    auto up = Clock::now();
    // The stop time runs from the log line to the reaped exit.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    auto stopped = Clock::now();
    up_ms += std::chrono::duration<double, std::milli>(up - start).count();
    stop_ms += std::chrono::duration<double, std::milli>(stopped - up).count();
    runs++;
    // With UseManualTime this whole span, start to exit, is the iteration's time; the two counters
    // split it in two.
    state.SetIterationTime(std::chrono::duration<double>(stopped - start).count());
  }
  // The counters are means over the completed runs; with no completed run they are left out.
  if (runs > 0) {
    state.counters["start_to_up_ms"] = up_ms / static_cast<double>(runs);
    state.counters["sigterm_to_exit_ms"] = stop_ms / static_cast<double>(runs);
  }
  std::string cleanup = "rm -rf '" + dir + "'";
  if (system(cleanup.c_str()) != 0) state.SkipWithError("clean-up failed");
}
BENCHMARK(BM_Daemon_StartAndStop)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
