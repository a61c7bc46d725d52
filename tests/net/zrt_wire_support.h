// What the in-memory links of the two zRT engines' tests share: a clock and
// a random source of their own (a fixed seed, so every run is the same), a
// wire that loses, duplicates, reorders, delays and size-limits datagrams,
// and the record of what each side's socket layer would see. Each engine's
// link adds its contexts and callbacks and says what one step does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "net/ZRTAddr.h"

namespace zrtwire {

struct LinkOptions {
  double loss = 0;       // chance a datagram is lost
  double duplicate = 0;  // chance it arrives twice
  double reorder = 0;    // chance it is held back by up to reorder_ms
  uint32_t reorder_ms = 5;
  uint32_t delay_ms = 10;  // one way
  // Larger datagrams sent with the don't-fragment flag are lost; others
  // get through (fragmented on the way).
  size_t max_datagram = 100000;
  uint32_t seed = 1;
};

// What one side's socket layer sees and writes.
struct SideRecord {
  ZRTAddr addr;
  int accepts = 0;
  std::string received;
  std::vector<uint32_t> states;  // state changes
  std::vector<uint32_t> errors;
  // Datagrams this side sent (when the link keeps them).
  std::vector<std::vector<uint8_t>> sent;
  bool keep_sent = false;
  // Data waiting to be written, and how far it went.
  std::string to_send;
  size_t sent_offset = 0;

  // Writes what `write` accepts now (it returns the bytes taken).
  void pump_with(const std::function<int64_t(const char*, size_t)>& write);
};

class Wire {
 public:
  explicit Wire(const LinkOptions& options);
  virtual ~Wire() = default;
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  LinkOptions options;
  uint64_t now_us = 1000000;
  std::mt19937 rng;
  uint64_t delivered = 0, dropped = 0;

  uint64_t now_ms() const { return now_us / 1000; }
  // One millisecond of the link.
  virtual void step() = 0;
  // Steps until the condition holds or `limit_ms` passed; whether it held.
  bool run_until(const std::function<bool()>& done, uint64_t limit_ms);
  void advance_ms(uint64_t ms);

 protected:
  // A datagram for side `to` that leaves at `leave_us` (now at the
  // earliest) and arrives one delay later, unless the wire loses it.
  void carry(int to, const uint8_t* bytes, size_t length, uint32_t flags, uint64_t leave_us);
  // Moves the clock one millisecond and hands each datagram due by then to
  // `arrive`, in order.
  void tick(const std::function<void(int to, const std::vector<uint8_t>& bytes)>& arrive);

 private:
  struct InFlight {
    int to;
    std::vector<uint8_t> bytes;
  };
  std::multimap<uint64_t, InFlight> queue_;
};

// The IPv4 address and port as the engines hold them.
ZRTAddr v4_addr(uint32_t ip, uint16_t port);
// A deterministic pattern of n bytes.
std::string pattern(size_t n, uint32_t seed);

}  // namespace zrtwire
