// One run of the real qvsync binary with its console output kept in files:
// start, signals, the wait for its end and what it caught. Free of the test
// framework, so that benchmarks start daemons the same way. A run that
// outlives its stop leaves a record of where it waits (see Outlived).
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
#include "tests/daemon/stuck_process.h"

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
      std::string tail = stuck_process::tail(path, 2048);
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
