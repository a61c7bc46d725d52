// The graphical run at rest against the run without a window, on the same
// storage folder: the program started minimized (the tray only, no
// window) under a display server and session bus of the benchmark's own,
// then the same configuration without a display. Over a quiet spell each,
// the wake-ups per second (voluntary and involuntary context switches of
// all the process's threads) and the resident set, with both ratios as
// counters. Needs Xvfb and dbus-daemon; run by hand.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_usage.h"
#include "tests/common/temp_dir.h"
#include "tests/daemon/daemon_config.h"
#include "tests/daemon/daemon_process.h"

namespace {

constexpr int kQuietSeconds = 10;

// Context switches of every thread of the process so far.
uint64_t context_switches(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  uint64_t total = 0;
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return 0;
  while (dirent* d = readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    const std::string status = slurp_file(tasks + "/" + d->d_name + "/status");
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      size_t at = status.find(std::string("\n") + key);
      if (at != std::string::npos) total += strtoull(status.c_str() + at + 1 + strlen(key), nullptr, 10);
    }
  }
  closedir(dir);
  return total;
}

uint64_t rss_kib(pid_t pid) {
  const std::string status = slurp_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : strtoull(status.c_str() + at + 6, nullptr, 10);
}

bool wait_for_log(const std::string& log, const std::string& text, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (slurp_file(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A helper process (display server, bus) that ends with the benchmark.
struct Helper {
  pid_t pid = -1;
  ~Helper() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Starts `argv` with "@FD" in its arguments replaced by the write end of a
// pipe; the first line the helper writes there is returned in *line.
bool start_helper(Helper& helper, std::vector<std::string> argv, std::string* line) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t parent = getpid();
  helper.pid = fork();
  if (helper.pid == 0) {
    close(fds[0]);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    std::vector<char*> args;
    for (std::string& a : argv) {
      size_t at = a.find("@FD");
      if (at != std::string::npos) a.replace(at, 3, std::to_string(fds[1]));
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') *line += c;
  close(fds[0]);
  return !line->empty();
}

struct Quiet {
  double wakeups_per_s = 0;
  double rss_kib = 0;
};

// One run over the storage folder: up, settled, then measured at rest.
bool measure(const TempDir& dir, const std::string& conf, const std::vector<std::string>& env, const std::string& ready,
             Quiet* out) {
  const std::string log = dir / "storage/sync.log";
  std::string before = slurp_file(log);
  Daemon d(dir, {"--config", conf, "--minimized"}, env);
  if (!wait_for_log(log, ready, 120)) return false;
  // The start-up's own work settles first.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const uint64_t start = context_switches(d.pid());
  std::this_thread::sleep_for(std::chrono::seconds(kQuietSeconds));
  const uint64_t end = context_switches(d.pid());
  out->wakeups_per_s = static_cast<double>(end - start) / kQuietSeconds;
  out->rss_kib = static_cast<double>(rss_kib(d.pid()));
  d.Signal(SIGTERM);
  return d.Wait(120) == 0;
}

void BM_GraphicalIdleAgainstHeadless(benchmark::State& state) {
  TempDir dir;
  const std::string storage = dir / "storage";
  for (const std::string& d : {storage, dir / "home", dir / "xdg", dir / "config"}) mkdir(d.c_str(), 0700);
  const std::string conf = dir / "t.conf";
  std::ofstream(conf) << daemon_config(storage);
  std::ofstream(dir / "lsan.supp") << "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";

  Helper display, bus;
  std::string display_number, bus_address;
  if (!start_helper(display,
                    {"Xvfb", "-displayfd", "@FD", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
                    &display_number) ||
      !start_helper(bus, {"dbus-daemon", "--session", "--nofork", "--print-address=@FD"}, &bus_address)) {
    state.SkipWithError("Xvfb and dbus-daemon are needed");
    return;
  }
  const std::vector<std::string> common = {"HOME=" + dir / "home",
                                           "XDG_RUNTIME_DIR=" + dir / "xdg",
                                           "XDG_CONFIG_HOME=" + dir / "config",
                                           "LSAN_OPTIONS=suppressions=" + dir / "lsan.supp",
                                           "DBUS_SESSION_BUS_ADDRESS=" + bus_address,
                                           "NO_AT_BRIDGE=1",
                                           "GDK_BACKEND=x11"};
  std::vector<std::string> graphical = common;
  graphical.push_back("DISPLAY=:" + display_number);
  std::vector<std::string> headless = common;
  headless.push_back("-DISPLAY");
  headless.push_back("-WAYLAND_DISPLAY");

  Quiet gui, plain;
  for (auto _ : state) {
    if (!measure(dir, conf, graphical, "Graphical run: tray shown", &gui) ||
        !measure(dir, conf, headless, "Running without a window", &plain)) {
      state.SkipWithError("a run did not come up or did not end with 0");
      return;
    }
  }
  state.counters["graphical_wakeups_per_s"] = gui.wakeups_per_s;
  state.counters["headless_wakeups_per_s"] = plain.wakeups_per_s;
  state.counters["wakeups_ratio"] = plain.wakeups_per_s > 0 ? gui.wakeups_per_s / plain.wakeups_per_s : 0;
  state.counters["graphical_rss_kib"] = gui.rss_kib;
  state.counters["headless_rss_kib"] = plain.rss_kib;
  state.counters["rss_ratio"] = plain.rss_kib > 0 ? gui.rss_kib / plain.rss_kib : 0;
}
BENCHMARK(BM_GraphicalIdleAgainstHeadless)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
