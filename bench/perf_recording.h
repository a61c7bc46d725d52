// `perf record` of a running process (CPU clock) into QV_BENCH_PERF_DIR/NAME.data,
// from construction until destruction, when that variable is set; nothing
// otherwise. QV_BENCH_PERF_CALLS=1 also records the callers (DWARF unwinding:
// the release build keeps no frame pointers).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class PerfRecording {
 public:
  // `hz`: the sampling rate without callers (with them, 499).
  PerfRecording(pid_t pid, const std::string& name, int hz) {
    const char* dir = getenv("QV_BENCH_PERF_DIR");
    if (!dir || !*dir) return;
    const std::string out = std::string(dir) + "/" + name + ".data", target = std::to_string(pid);
    const std::string rate = std::to_string(hz);
    const char* calls = getenv("QV_BENCH_PERF_CALLS");
    const bool graph = calls && *calls == '1';
    pid_ = fork();
    if (pid_ == 0) {
      if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(120);
      if (graph)
        execlp("perf", "perf", "record", "-q", "-e", "cpu-clock", "-F", "499", "--call-graph", "dwarf,16384", "-p",
               target.c_str(), "-o", out.c_str(), static_cast<char*>(nullptr));
      else
        execlp("perf", "perf", "record", "-q", "-e", "cpu-clock", "-F", rate.c_str(), "-p", target.c_str(), "-o",
               out.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // perf writes its file on SIGINT.
  ~PerfRecording() {
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    waitpid(pid_, nullptr, 0);
  }
  PerfRecording(const PerfRecording&) = delete;
  PerfRecording& operator=(const PerfRecording&) = delete;

 private:
  pid_t pid_ = -1;
};
