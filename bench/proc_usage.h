// What a process has used so far, read from /proc: CPU seconds (user and
// system), its peak resident set and its minor page faults. For programs that fork their helpers
// (rsync's receiver and generator) a sampler follows the whole process tree
// until its root ends and keeps each process's last reading.
#pragma once

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/daemon/daemon_process.h"

struct ProcUsage {
  double cpu_s = 0;
  uint64_t peak_rss_kib = 0;
  uint64_t minor_faults = 0;
};

// False when the process is gone.
inline bool read_proc_usage(pid_t pid, ProcUsage* out) {
  const std::string stat = slurp_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces; the fields after it are counted from
  // its closing parenthesis: minflt is the 8th, utime and stime the 12th and
  // 13th.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return false;
  const char* p = stat.c_str() + at + 1;
  unsigned long long ticks[2] = {};
  for (int field = 1; field <= 13 && *p; field++) {
    while (*p == ' ') p++;
    if (field == 8) out->minor_faults = strtoull(p, nullptr, 10);
    if (field >= 12) ticks[field - 12] = strtoull(p, nullptr, 10);
    while (*p && *p != ' ') p++;
  }
  const std::string status = slurp_file("/proc/" + std::to_string(pid) + "/status");
  size_t hwm = status.find("VmHWM:");
  out->cpu_s = static_cast<double>(ticks[0] + ticks[1]) / static_cast<double>(sysconf(_SC_CLK_TCK));
  out->peak_rss_kib = hwm == std::string::npos ? 0 : strtoull(status.c_str() + hwm + 6, nullptr, 10);
  return true;
}

// The children of a process: those of each of its threads
// (/proc/PID/task/TID/children), since any thread may have started one.
inline std::vector<pid_t> child_pids(pid_t pid) {
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return out;
  while (dirent* d = readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    const std::string text = slurp_file(tasks + "/" + d->d_name + "/children");
    const char* c = text.c_str();
    for (;;) {
      char* end = nullptr;
      long v = strtol(c, &end, 10);
      if (end == c) break;
      out.push_back(static_cast<pid_t>(v));
      c = end;
    }
  }
  closedir(dir);
  return out;
}

// Runs `argv` to its end, sampling its process tree every few milliseconds.
// `root`: the started process's own last reading; `others`: the sum of its
// descendants' CPU and peak resident sets. The exit status, or -1 when it
// could not be started.
inline int run_sampled(const std::vector<std::string>& argv, ProcUsage* root, ProcUsage* others) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(strdup(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  std::map<pid_t, ProcUsage> last;
  int status = 0;
  for (;;) {
    // Breadth-first over the tree, the root first.
    std::vector<pid_t> tree{pid};
    for (size_t i = 0; i < tree.size(); i++)
      for (pid_t c : child_pids(tree[i])) tree.push_back(c);
    for (pid_t p : tree) {
      // A process that has ended but is not yet reaped still shows its CPU
      // time, no longer its memory: each reading keeps the larger values.
      ProcUsage u;
      if (!read_proc_usage(p, &u)) continue;
      ProcUsage& kept = last[p];
      kept.cpu_s = std::max(kept.cpu_s, u.cpu_s);
      kept.peak_rss_kib = std::max(kept.peak_rss_kib, u.peak_rss_kib);
      kept.minor_faults = std::max(kept.minor_faults, u.minor_faults);
    }
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  *root = last[pid];
  *others = ProcUsage{};
  for (const auto& [p, u] : last) {
    if (p == pid) continue;
    others->cpu_s += u.cpu_s;
    others->peak_rss_kib += u.peak_rss_kib;
    others->minor_faults += u.minor_faults;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
