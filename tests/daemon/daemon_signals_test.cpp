// SIGTERM and SIGINT sent to the daemon at random moments of its start-up:
// once the handlers are installed, every signal leads to the ordered
// shutdown, exit code 0 and state files that load.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/bencoded.h"
#include "tests/daemon/daemon_support.h"

namespace {

using Time = std::chrono::steady_clock::time_point;

// Only a daemon that never gets there runs into these bounds: a passing round
// never waits for them. Four sanitizer-built daemons at a time on a loaded
// machine (or on two cores) need many times what one needs alone: up to ten
// seconds from the signal to the exit were seen.
constexpr auto kHandlerBound = std::chrono::seconds(60);
constexpr auto kShutdownBound = std::chrono::seconds(60);

// One storage folder and the run going on in it.
struct Slot {
  std::string storage;
  std::string conf;
  std::unique_ptr<Daemon> daemon;
  size_t log_from = 0;
  Time started;
  Time signal_at;
  bool caught = false;
  bool signalled = false;
  int signal_number = SIGTERM;
};

// What the slot's current run has logged.
std::string log_since(const Slot& s) {
  std::string log = read_file(s.storage + "/sync.log");
  return log.size() > s.log_from ? log.substr(s.log_from) : std::string();
}

TEST_F(DaemonTest, ASignalAnywhereInTheStartUpEndsInTheOrderedShutdown) {
  constexpr int kSlots = 4;
  constexpr int kRounds = 32;
  std::mt19937 random(20260613);
  std::uniform_int_distribution<int> delay_us(0, 50000);

  Slot slots[kSlots];
  for (int i = 0; i < kSlots; i++) {
    Slot& s = slots[i];
    s.storage = dir / ("s" + std::to_string(i));
    ASSERT_EQ(mkdir(s.storage.c_str(), 0700), 0);
    s.conf = dir / ("s" + std::to_string(i) + ".conf");
    write_file(s.conf, daemon_config(s.storage));
    // Half the folders hold a large settings file, which makes the stretch
    // between the handlers and the message loop long: under the sanitizers
    // it takes a few times the 50 ms in which the signal comes. A larger file
    // only makes each run slower.
    if (i % 2 == 1) {
      BencEntity settings;
      settings.init_dict();
      for (int k = 0; k < 20000; k++) settings.set_int(("pad" + std::to_string(k)).c_str(), k);
      write_file(s.storage + "/settings.dat", bencoded(settings));
    }
  }

  int started = 0, finished = 0;
  while (finished < kRounds) {
    Time now = std::chrono::steady_clock::now();
    for (Slot& s : slots) {
      if (!s.daemon) {
        if (started == kRounds) continue;
        s.log_from = read_file(s.storage + "/sync.log").size();
        s.signal_number = started % 3 == 2 ? SIGINT : SIGTERM;
        s.daemon = std::make_unique<Daemon>(dir, std::vector<std::string>{"--config", s.conf});
        s.started = now;
        s.caught = s.signalled = false;
        started++;
        continue;
      }
      Daemon& d = *s.daemon;
      if (!s.caught) {
        // From the moment the handlers are there, a signal must not be lost.
        if (d.Catches(s.signal_number)) {
          s.caught = true;
          s.signal_at = now + std::chrono::microseconds(delay_us(random));
        } else if (now - s.started > kHandlerBound) {
          ADD_FAILURE() << "no handler after " << kHandlerBound.count() << " s\n" << d.Stderr() << log_since(s);
          return;
        }
        continue;
      }
      if (!s.signalled) {
        if (now < s.signal_at) continue;
        d.Signal(s.signal_number);
        s.signalled = true;
        continue;
      }
      int code = d.Wait(0);
      if (code == -1) {
        if (now - s.signal_at < kShutdownBound) continue;
        d.Outlived(static_cast<int>(kShutdownBound.count()));
        ADD_FAILURE() << "still running " << kShutdownBound.count() << " s after signal " << s.signal_number << "\n"
                      << d.Stderr() << log_since(s);
        return;
      }
      EXPECT_EQ(code, 0) << "signal " << s.signal_number << "\n" << d.Stderr();
      std::string log = read_file(s.storage + "/sync.log");
      EXPECT_NE(log.find("Received shutdown request via signal " + std::to_string(s.signal_number), s.log_from),
                std::string::npos);
      BencEntity state;
      EXPECT_TRUE(load_state(s.storage + "/settings.dat", &state));
      if (file_exists(s.storage + "/sync.dat")) {
        EXPECT_TRUE(load_state(s.storage + "/sync.dat", &state));
      }
      s.daemon.reset();
      finished++;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace
