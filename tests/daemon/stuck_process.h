// Where a process that outlived its stop was waiting, written to files before
// it is killed: every thread's stack (gdb, itself bounded in time, and what
// /proc tells) and the end of the log it has open. Free of the test
// framework, like daemon_process.h.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace stuck_process {

inline std::string whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The last `bytes` of the file from a line's start; "" when it cannot be read.
inline std::string tail(const std::string& path, std::streamoff bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "";
  const std::streamoff size = in.tellg();
  const std::streamoff from = size > bytes ? size - bytes : 0;
  in.seekg(from);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t line = text.find('\n');
  if (from > 0 && line != std::string::npos) text.erase(0, line + 1);
  return text;
}

// The file that the process has open under the name "sync.log"; "" when none.
inline std::string open_log(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::string found;
  if (DIR* d = opendir(fds.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[4096];
      ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target);
      std::string path(target, n > 0 ? n : 0);
      if (path.size() > 9 && path.compare(path.size() - 9, 9, "/sync.log") == 0) {
        found = path;
        break;
      }
    }
    closedir(d);
  }
  return found;
}

// Appends gdb's backtrace of every thread of `pid` to the file; a gdb that
// does not end within a minute is ended. Its exit status (124: timed out).
inline int append_gdb_stacks(pid_t pid, const std::string& file) {
  const std::string id = std::to_string(pid);
  pid_t gdb = fork();
  if (gdb == 0) {
    int out = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    int none = open("/dev/null", O_RDONLY);
    if (out < 0 || none < 0) _exit(126);
    dup2(none, 0);
    dup2(out, 1);
    dup2(out, 2);
    execlp("timeout", "timeout", "-k", "5", "60", "gdb", "-nx", "-batch", "-p", id.c_str(), "-ex", "set pagination off",
           "-ex", "thread apply all bt", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (gdb < 0 || waitpid(gdb, &status, 0) != gdb) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace stuck_process

// Writes into `folder` where the running process `pid` waits: "stacks.PID"
// (gdb's backtraces, then /proc's status and each thread's wait channel and
// kernel stack) and "log-tail.PID" (the end of its open sync.log). Returns
// lines naming them.
inline std::string record_stuck_process(pid_t pid, const std::string& folder) {
  using namespace stuck_process;
  const std::string id = std::to_string(pid), proc = "/proc/" + id;
  // Read before gdb stops the threads.
  std::string from_proc = "---- " + proc + "/status\n" + whole(proc + "/status");
  if (DIR* d = opendir((proc + "/task").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = proc + "/task/" + e->d_name;
      std::string name = whole(task + "/comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      from_proc += "---- thread " + std::string(e->d_name) + " (" + name + "), wchan " + whole(task + "/wchan") + "\n" +
                   whole(task + "/stack");
    }
    closedir(d);
  }
  const std::string log = open_log(pid);

  const std::string stacks = folder + "/stacks." + id;
  std::ofstream(stacks) << "---- gdb -p " << id << ": thread apply all bt\n";
  int gdb = append_gdb_stacks(pid, stacks);
  std::ofstream(stacks, std::ios::app) << "---- gdb's exit status: " << gdb << "\n" << from_proc;
  std::string lines = "  stacks: " + stacks + "\n";
  if (log.empty()) return lines + "  log tail: none (no sync.log open)\n";
  const std::string log_tail = folder + "/log-tail." + id;
  std::ofstream(log_tail, std::ios::binary) << tail(log, 256 << 10);
  return lines + "  log tail: " + log_tail + " (the end of " + log + ")\n";
}
