// One run of the real qvsync binary with its console output kept in files:
// start, signals, the wait for its end and what it caught. Free of the test
// framework, so that benchmarks start daemons the same way.
#pragma once

#include <signal.h>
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
      argv.push_back(strdup((binary.empty() ? daemon_binary() : binary).c_str()));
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
  void Signal(int signal_number) { kill(pid_, signal_number); }

  // Waits for the process to end; -1 when it is still running after the
  // time-out (0: only a look), else its exit code (128 + signal when a
  // signal ended it).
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
      if (std::chrono::steady_clock::now() >= deadline) return -1;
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

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::string out_path_;
  std::string err_path_;
};
