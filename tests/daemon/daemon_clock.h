// A test's hold on a daemon's clock: the daemon started with Env() (and
// debug logging on) runs its wall clock as many seconds ahead as the test
// has moved it, so a timer's slot comes without waiting for it.
//
//   DaemonClock clock(dir / "clock");
//   Daemon d(dir, {"--config", conf}, clock.Env({"SYNCDEBUGLOG=10000000"}));
//   clock.Advance(31, storage + "/sync.log");   // the next connect or ping
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/common/file_io.h"
#include "tests/daemon/daemon_support.h"

class DaemonClock {
 public:
  explicit DaemonClock(std::string path) : path_(std::move(path)) { Write(); }

  // The environment entries given, with the control file's.
  std::vector<std::string> Env(std::vector<std::string> env) const {
    env.push_back("QVSYNC_TEST_CLOCK_FILE=" + path_);
    return env;
  }
  // Moves the clock forward and waits until the daemon writing `log` has
  // taken it; false when it did not.
  bool Advance(int64_t seconds, const std::string& log) {
    lead_ += seconds;
    Write();
    return wait_for_text(log, "Test clock: wall clock " + std::to_string(lead_) + " seconds ahead");
  }
  int64_t lead() const { return lead_; }

 private:
  // Whole or not at all: the daemon never reads half a number.
  void Write() {
    write_file(path_ + ".new", std::to_string(lead_));
    rename((path_ + ".new").c_str(), path_.c_str());
  }

  std::string path_;
  int64_t lead_ = 0;
};
