// Running the real qvsync binary in tests: one run with its console output
// kept in files, waits on what it writes, its state files read back as the
// daemon reads them, and a fixture with a private storage folder and a
// configuration file naming it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/GuardedFile.h"
#include "foundation/Random.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

inline const std::string& daemon_binary() {
  static const std::string path = std::string(QV_TEST_BINARY_DIR) + "/qvsync";
  return path;
}

// One run of the binary, its output kept in files of the test's folder.
class Daemon {
 public:
  // `env`: "NAME=value" sets a variable, "-NAME" removes it. `before_exec`
  // runs in the child just before the binary replaces it.
  Daemon(const TempDir& dir, std::vector<std::string> args, std::vector<std::string> env = {},
         const std::function<void()>& before_exec = nullptr) {
    static int runs = 0;
    std::string tag = std::to_string(getpid()) + "." + std::to_string(runs++);
    out_path_ = dir / ("stdout." + tag);
    err_path_ = dir / ("stderr." + tag);
    pid_ = fork();
    if (pid_ == 0) {
      FILE* out = freopen(out_path_.c_str(), "w", stdout);
      FILE* err = freopen(err_path_.c_str(), "w", stderr);
      if (!out || !err) _exit(120);
      for (const std::string& e : env) {
        if (e[0] == '-')
          unsetenv(e.c_str() + 1);
        else
          putenv(strdup(e.c_str()));
      }
      if (before_exec) before_exec();
      std::vector<char*> argv;
      argv.push_back(strdup(daemon_binary().c_str()));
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
        code_ = WIFEXITED(status) ? WEXITSTATUS(status)
                : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                      : -2;
        return code_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Whether the process has a handler for the signal (its caught mask in
  // /proc); false once it has ended.
  bool Catches(int signal_number) const {
    std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
    size_t at = status.find("\nSigCgt:\t");
    if (at == std::string::npos) return false;
    uint64_t mask = strtoull(status.c_str() + at + 9, nullptr, 16);
    return (mask >> (signal_number - 1)) & 1;
  }

  std::string Stdout() const { return read_file(out_path_); }
  std::string Stderr() const { return read_file(err_path_); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::string out_path_;
  std::string err_path_;
};

// Polls until the file holds the text at or after `from`; false after the
// time-out.
inline bool wait_for_text(const std::string& path, const std::string& text, size_t from = 0,
                          int seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string content = read_file(path);
    if (content.size() > from && content.find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline bool wait_for_file(const std::string& path, int seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A state file through the guarded loader, as the daemon reads it.
inline bool load_state(const std::string& path, BencEntity* value) {
  value->free();
  int code = BencEntity::load_file(value, path.c_str());
  return (code == GUARDED_LOADED || code == GUARDED_LOADED_BACKUP) && value->is_dict();
}

inline std::string text_of(BencEntity& dict, const char* key) {
  size_t n = 0;
  const char* p = dict.get_bytes(key, &n);
  return p ? std::string(p, n) : std::string("<none>");
}

// A read-write secret of its own for each test: daemons of tests that run at
// the same time would otherwise find each other on the local network and
// share their folders.
inline std::string fresh_secret() {
  uint8_t raw[20];
  random_bytes(raw, sizeof raw);
  return std::string("A") + base32_encode(raw, sizeof raw).c_str();
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(access(daemon_binary().c_str(), X_OK), 0) << daemon_binary();
    storage = dir / "storage";
    ASSERT_EQ(mkdir(storage.c_str(), 0700), 0);
    conf = dir / "t.conf";
  }
  // A configuration with the storage folder, the terms agreed and the
  // device name, plus `extra` members.
  void WriteConfig(const std::string& extra = "") {
    write_file(conf, "{\"storage_path\": \"" + storage +
                         "\", \"agree_to_EULA\": \"yes\", \"device_name\": \"d1\"" + extra + "}");
  }
  std::string Log() const { return read_file(storage + "/sync.log"); }
  // Runs the daemon once until it is up and stops it with SIGTERM; false
  // (with the reason added to the test's failure) when either step fails.
  bool RunOnce(std::vector<std::string> args = {}) {
    if (args.empty()) args = {"--config", conf};
    size_t from = Log().size();
    Daemon d(dir, args);
    if (!wait_for_text(storage + "/sync.log", "Core is up", from)) {
      ADD_FAILURE() << "not up\n" << d.Stderr();
      return false;
    }
    d.Signal(SIGTERM);
    int code = d.Wait(10);
    if (code != 0) ADD_FAILURE() << "exit " << code << "\n" << d.Stderr();
    return code == 0;
  }

  TempDir dir;
  std::string storage;
  std::string conf;
};
