// The limit on failed web log-ins per client address (its port ignored):
// after five failures within a minute the address's credentials are refused
// without being checked until that minute is over. It caps how fast a
// password can be guessed over the network. The table of addresses is
// bounded; the oldest window gives way to a new address.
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

  // Whether credentials from the address are checked now.
  bool Allowed(const SockAddr& address);
  // A failed log-in; true for the first failure of the address's window
  // (the one that is logged).
  bool RecordFailure(const SockAddr& address);
  void Clear() { table_.clear(); }
  size_t size() const { return table_.size(); }

 private:
  struct Window {
    uint64_t start_ms = 0;
    int failures = 0;
  };
  static std::string KeyOf(const SockAddr& address);
  void MakeRoom(uint64_t now);

  std::map<std::string, Window> table_;
};
