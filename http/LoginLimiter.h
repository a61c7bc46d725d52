// The limit on failed web log-ins per client (its port ignored): after five
// failures within a minute the client's credentials are refused without
// being checked until that minute is over. It caps how fast a password can
// be guessed over the network. A client is an IPv4 address (in either of
// its forms) or an IPv6 /64 network, which one host may hold whole.
//
// The table of clients is bounded, and a window stays until its minute is
// over whatever other clients do: a lock holds, and failures short of it
// are not forgotten. While the table is full, a client without a window is
// refused unchecked until a window ends, so that many addresses buy no more
// checked guesses than the table's windows allow. The owner's addresses on
// this machine (127.0.0.1 and ::1) always find room, beyond the bound.
//
// The log stays bounded as well: the first failure of a client's minute is
// written at once ("Bad username/password"); the failures after it in that
// minute, refused ones included, are folded into one line when the minute
// ends, which says how many it stands for. The refusals of a full table are
// told the same way: the first at once, the rest in one line a minute.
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
  // Clients other than the owner's addresses.
  static constexpr size_t kMaxAddresses = 4096;

  // The process's limiter (network lock held for every call).
  static LoginLimiter& Instance();

  // Whether credentials from the address are checked now; an attempt
  // refused unchecked counts as a failure.
  bool Allowed(const SockAddr& address);
  // A failed log-in (the first of the client's minute is logged now).
  void RecordFailure(const SockAddr& address);
  // Logs the folded failures of every minute that has ended (once a second
  // on the network thread, from the first failure on).
  void Flush();
  void Clear();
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
  using Table = std::map<std::string, Window>;
  // Folds the window's failures into its line and forgets it.
  Table::iterator Erase(Table::iterator it);
  // Whether a client without a window has room for one, once the windows
  // that have ended are gone.
  bool HasRoom(const SockAddr& address, uint64_t now);
  // An attempt refused unchecked because the table is full.
  void RefuseUnchecked(const SockAddr& address, uint64_t now);
  void FlushRefusals(uint64_t now);
  void StartTicking();

  Table table_;
  // Windows of the owner's addresses, which the bound does not count.
  size_t owner_windows_ = 0;
  // While the table is full of windows that have not ended, the earliest end
  // among them: no room is looked for before.
  uint64_t full_until_ms_ = 0;
  // The full table's refusals of the current minute.
  Window refusals_;
  bool ticking_ = false;
};
