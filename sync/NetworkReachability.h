// The address watcher: on a thread of its own it hears the system's notices
// of IPv4 addresses and links (platform/AddressWatch.h) and notices wakes
// from sleep, and sets the network kind from the interfaces (NetworkKind.h):
// no network, or wired on a real change. Notices that come together (an
// interface coming up sends several) make one change.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/Thread.h"
#include "platform/AddressWatch.h"

class NetworkReachability {
 public:
  // A change is applied once no notice came for kQuietMs, or kBurstMs after
  // its first notice at the latest.
  static constexpr int kQuietMs = 300;
  static constexpr int kBurstMs = 3000;
  // How often the clocks are compared for a wake from sleep where the system
  // does not say that the clock jumped.
  static constexpr int kWakeCheckMs = 1000;

  NetworkReachability() = default;
  ~NetworkReachability() { Stop(); }
  NetworkReachability(const NetworkReachability&) = delete;
  NetworkReachability& operator=(const NetworkReachability&) = delete;

  // Opens the watch and starts the thread, whose first step is the first run:
  // with no network it sets no network again (which stops the folders), with
  // one it leaves the kind alone. False, with the kind unchanged, when the
  // system gives no watch.
  bool Start();
  // Ends the thread and waits for it (never from the thread itself).
  void Stop();
  bool running() const { return thread_.is_started(); }
  // The first run and every handled change or wake so far (tests).
  uint64_t handled() const { return handled_.load(); }

 private:
  static void* Body(void* self);
  void Run();
  // After a burst of notices (or a wake, `wake`), or the first run.
  void Handle(bool first_run, bool wake);

  OsAddressWatch watch_;
  Thread thread_;
  std::string interfaces_;  // what the interfaces looked like at the last step
  std::atomic<uint64_t> handled_{0};
};
