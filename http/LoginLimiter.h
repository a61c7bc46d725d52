// The limit on failed web log-ins per client address (its port ignored):
// after five failures within a minute the address's credentials are refused
// without being checked until that minute is over. It caps how fast a
// password can be guessed over the network. The table of addresses is
// bounded; the oldest window gives way to a new address.
//
// The log stays bounded as well: the first failure of an address's minute
// is written at once ("Bad username/password"); the failures after it in
// that minute, refused ones included, are folded into one line when the
// minute ends, which says how many it stands for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "foundation/SockAddr.h"

class LoginLimiter {
 public:
  static constexpr int kMaxFailures = 5;
  static constexpr uint64_t kWindowMs = 60 * 1000;
  static constexpr size_t kMaxAddresses = 4096;

  // The process's limiter (network lock held for every call).
  static LoginLimiter& Instance();

  // Whether credentials from the address are checked now; an attempt
  // refused unchecked counts as a failure.
  bool Allowed(const SockAddr& address);
  // A failed log-in (the first of the address's minute is logged now).
  void RecordFailure(const SockAddr& address);
  // Logs the folded failures of every minute that has ended (once a second
  // on the network thread, from the first failure on).
  void Flush();
  void Clear() { table_.clear(); }
  size_t size() const { return table_.size(); }

 private:
  struct Window {
    uint64_t start_ms = 0;
    int failures = 0;
    SockAddr address;
  };
  static std::string KeyOf(const SockAddr& address);
  static void LogFolded(const Window& window);
  static void FlushTick(void* limiter);
  void MakeRoom(uint64_t now);

  std::map<std::string, Window> table_;
  bool ticking_ = false;
};
