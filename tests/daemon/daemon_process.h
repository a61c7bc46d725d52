// One run of the real qvsync binary with its console output kept in files:
// start, signals, the wait for its end and what it caught. Free of the test
// framework, so that benchmarks start daemons the same way. A run that
// outlives its stop leaves a record of where it waits (see Outlived).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/temp_dir.h"

// The whole file, or "" when it cannot be read.
inline std::string slurp_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The file from byte `from` on ("" when it cannot be read or is no longer):
// a long log is read from where a step began, not from its start.
inline std::string slurp_file_from(const std::string& path, size_t from) {
  std::ifstream in(path, std::ios::binary);
  if (!in.seekg(static_cast<std::streamoff>(from))) return "";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The last `bytes` of the file from a line's start; "" when it cannot be read.
inline std::string file_tail(const std::string& path, size_t bytes) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "";
  const size_t size = static_cast<size_t>(st.st_size);
  if (size <= bytes) return slurp_file(path);
  std::string text = slurp_file_from(path, size - bytes);
  size_t line = text.find('\n');
  return line == std::string::npos ? text : text.substr(line + 1);
}

// Polls every `poll_ms` until `done` holds; false when it still does not at
// the time-out.
inline bool eventually(const std::function<bool()>& done, int seconds = 30, int poll_ms = 50) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  return done();
}

// The wait on what a running daemon writes to its log: polls until `holds`
// is true of the file's bytes from `from` on; false after the time-out. The
// daemon's log writer puts a line in the file a moment after the line is
// made (see foundation/LogWriter.h), so a line of a running daemon is waited
// for, never looked for once right after what makes it. A line that must be
// missing is looked for only once a line made after it is there, or once
// the daemon has ended (the writer empties its buffers at the exit).
inline bool wait_for_text(const std::string& path, const std::function<bool(const std::string&)>& holds,
                          size_t from = 0, int seconds = 20, int poll_ms = 10) {
  return eventually([&] { return holds(slurp_file_from(path, from)); }, seconds, poll_ms);
}

// Polls until the file holds the text at or after byte `from`.
inline bool wait_for_text(const std::string& path, const std::string& text, size_t from = 0, int seconds = 20) {
  return wait_for_text(
      path, [&](const std::string& got) { return got.find(text) != std::string::npos; }, from, seconds);
}

// Where a process that outlived its stop was waiting, written to files before
// it is killed: every thread's stack (gdb, itself bounded in time, and what
// /proc tells) and the end of the log it has open.
namespace stuck_process {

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
  std::string from_proc = "---- " + proc + "/status\n" + slurp_file(proc + "/status");
  if (DIR* d = opendir((proc + "/task").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = proc + "/task/" + e->d_name;
      std::string name = slurp_file(task + "/comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      from_proc += "---- thread " + std::string(e->d_name) + " (" + name + "), wchan " + slurp_file(task + "/wchan") +
                   "\n" + slurp_file(task + "/stack");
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
  std::ofstream(log_tail, std::ios::binary) << file_tail(log, 256 << 10);
  return lines + "  log tail: " + log_tail + " (the end of " + log + ")\n";
}

// Where a daemon that outlived its stop is reported besides the standard
// error; the gtest support makes it a failure of the running test.
inline std::function<void(const std::string&)>& outlived_report() {
  static std::function<void(const std::string&)> report;
  return report;
}

inline const std::string& daemon_binary() {
  static const std::string path = std::string(QV_TEST_BINARY_DIR) + "/qvsync";
  return path;
}

// One run of the binary, its output kept in files of the test's folder.
class Daemon {
 public:
  // `env`: "NAME=value" sets a variable, "-NAME" removes it ("DISPLAY" and
  // "WAYLAND_DISPLAY" are removed unless given). `before_exec`
  // runs in the child just before the binary replaces it. `binary`: another
  // copy of the program to run ("" for this build's).
  Daemon(const TempDir& dir, std::vector<std::string> args, std::vector<std::string> env = {},
         const std::function<void()>& before_exec = nullptr, const std::string& binary = "") {
    static int runs = 0;
    std::string tag = std::to_string(getpid()) + "." + std::to_string(runs++);
    dir_ = dir.path();
    program_ = binary.empty() ? daemon_binary() : binary;
    out_path_ = dir / ("stdout." + tag);
    err_path_ = dir / ("stderr." + tag);
    pid_ = fork();
    if (pid_ == 0) {
      FILE* out = freopen(out_path_.c_str(), "w", stdout);
      FILE* err = freopen(err_path_.c_str(), "w", stderr);
      if (!out || !err) _exit(120);
      // A daemon runs without a window unless its test hands it a display:
      // a developer's own session must not turn test daemons graphical.
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      for (const std::string& e : env) {
        if (e[0] == '-')
          unsetenv(e.c_str() + 1);
        else
          putenv(strdup(e.c_str()));
      }
      if (before_exec) before_exec();
      std::vector<char*> argv;
      argv.push_back(strdup(program_.c_str()));
      for (const std::string& a : args) argv.push_back(strdup(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(121);
    }
  }
  ~Daemon() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  // A signal that ends the daemon counts as a stop (see Wait); SIGHUP does
  // not end it.
  void Signal(int signal_number) {
    for (int stop : {SIGTERM, SIGINT, SIGQUIT, SIGKILL, SIGSEGV, SIGABRT})
      if (signal_number == stop) stop_signal_ = signal_number;
    kill(pid_, signal_number);
  }

  // Waits for the process to end; -1 when it is still running after the
  // time-out (0: only a look), else its exit code (128 + signal when a
  // signal ended it). A time-out after a stop ends the process through
  // Outlived.
  int Wait(int seconds) {
    if (exited_) return code_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -2;
        return code_;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        if (seconds > 0) Outlived(seconds);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Whether the process has a handler for the signal (its caught mask in
  // /proc); false once it has ended.
  bool Catches(int signal_number) const {
    std::string status = slurp_file("/proc/" + std::to_string(pid_) + "/status");
    size_t at = status.find("\nSigCgt:\t");
    if (at == std::string::npos) return false;
    uint64_t mask = strtoull(status.c_str() + at + 9, nullptr, 16);
    return (mask >> (signal_number - 1)) & 1;
  }

  std::string Stdout() const { return slurp_file(out_path_); }
  std::string Stderr() const { return slurp_file(err_path_); }

  // After a stop that the process still outlives `seconds` on: writes where
  // it waits into the test's folder (record_stuck_process), keeps the
  // folder, reports the records' names (standard error and
  // outlived_report), then kills and reaps it; later waits give -1. Nothing
  // when no stop was asked or the process has ended. A caller that polls
  // Wait(0) calls it at its own time-out.
  void Outlived(int seconds) {
    if (pid_ <= 0 || exited_ || stop_signal_ == 0) return;
    std::string message = program_ + " (pid " + std::to_string(pid_) + ") still runs " + std::to_string(seconds) +
                          " s after signal " + std::to_string(stop_signal_) + "; killed. Kept for a look:\n" +
                          "  folder: " + dir_ + "\n" + record_stuck_process(pid_, dir_) + "  stdout: " + out_path_ +
                          "\n  stderr: " + err_path_ + "\n";
    keep_temp_dir(dir_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    exited_ = true;
    code_ = -1;
    for (const std::string& path : {out_path_, err_path_}) {
      std::string tail = file_tail(path, 2048);
      if (!tail.empty()) message += "---- the end of " + path + ":\n" + tail + (tail.back() == '\n' ? "" : "\n");
    }
    fprintf(stderr, "%s", message.c_str());
    if (outlived_report()) outlived_report()(message);
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
  int stop_signal_ = 0;
  std::string dir_;
  std::string program_;
  std::string out_path_;
  std::string err_path_;
};
