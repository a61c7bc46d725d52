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
#include "tests/daemon/daemon_config.h"
#include "tests/daemon/daemon_process.h"

// A daemon that outlives its stop fails the running test, the message naming
// the records of where it waited (see Daemon::Outlived).
inline const bool daemon_outlived_fails_test = [] {
  outlived_report() = [](const std::string& message) { ADD_FAILURE() << message; };
  return true;
}();

inline bool wait_for_file(const std::string& path, int seconds = 20) {
  return eventually([&] { return access(path.c_str(), F_OK) == 0; }, seconds, 10);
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

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(access(daemon_binary().c_str(), X_OK), 0) << daemon_binary();
    storage = dir / "storage";
    ASSERT_EQ(mkdir(storage.c_str(), 0700), 0);
    conf = dir / "t.conf";
  }
  // A loopback-only configuration with the storage folder, the terms agreed
  // and the device name, plus `extra` members.
  void WriteConfig(const std::string& extra = "") { write_file(conf, daemon_config(storage, "d1", extra)); }
  std::string Log() const { return read_file(storage + "/sync.log"); }
  // Waits until the log holds the text at or after byte `from` (see
  // wait_for_text); false after the time-out.
  bool WaitForLog(const std::string& text, size_t from = 0, int seconds = 20) const {
    return wait_for_text(storage + "/sync.log", text, from, seconds);
  }
  // Runs the daemon once until it is up and stops it with SIGTERM; false
  // (with the reason added to the test's failure) when either step fails.
  bool RunOnce(std::vector<std::string> args = {}) {
    if (args.empty()) args = {"--config", conf};
    size_t from = Log().size();
    Daemon d(dir, args);
    if (!WaitForLog("Core is up", from)) {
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
