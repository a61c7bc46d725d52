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
#include "tests/daemon/daemon_process.h"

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

// Polls until the file holds the text at or after `from`; false after the
// time-out.
inline bool wait_for_text(const std::string& path, const std::string& text, size_t from = 0,
                          int seconds = 20) {
  return eventually(
      [&] {
        std::string content = read_file(path);
        return content.size() > from && content.find(text, from) != std::string::npos;
      },
      seconds, 10);
}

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

// Global settings that keep a test's daemon off the machine's network: the
// peer port (TCP and UDP) bound on 127.0.0.1 and the local discovery socket
// joined to its group there, no port mapping asked of a router.
inline const std::string kLoopbackOnly = ", \"bind_interface\": \"lo\", \"use_upnp\": false";

// A whole configuration: storage folder, terms agreed, device name, the
// loopback settings, plus `extra` members.
inline std::string daemon_config(const std::string& storage, const std::string& device = "d1",
                                 const std::string& extra = "") {
  return "{\"storage_path\": \"" + storage + "\", \"agree_to_EULA\": \"yes\", \"device_name\": \"" + device +
         "\"" + kLoopbackOnly + extra + "}";
}

// A "shared_folders" entry that looks for peers only among its known hosts
// (no search of the local network, no relay, no tracker), plus `extra`
// members.
inline std::string loopback_folder(const std::string& secret, const std::string& path,
                                   const std::string& extra = "") {
  return "{\"secret\": \"" + secret + "\", \"dir\": \"" + path +
         "\", \"search_lan\": false, \"use_relay_server\": false, \"use_tracker\": false" + extra + "}";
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
  // A loopback-only configuration with the storage folder, the terms agreed
  // and the device name, plus `extra` members.
  void WriteConfig(const std::string& extra = "") { write_file(conf, daemon_config(storage, "d1", extra)); }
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
