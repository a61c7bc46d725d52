// Two zRT contexts joined by an in-memory link that can lose, reorder,
// duplicate, delay and size-limit datagrams. Time, random numbers and the
// link's choices come from the link (a fixed seed), so every run is the
// same; the test moves time with `step` or `run_until`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "net/ZRTSocket.h"

namespace zrttest {

struct LinkOptions {
  double loss = 0;         // chance a datagram is lost
  double duplicate = 0;    // chance it arrives twice
  double reorder = 0;      // chance it is held back by up to reorder_ms
  uint32_t reorder_ms = 5;
  uint32_t delay_ms = 10;  // one way
  // Larger datagrams sent with the don't-fragment flag are lost; others
  // get through (fragmented on the way).
  size_t max_datagram = 100000;
  uint32_t seed = 1;
};

class Link;

// One side: its context, the connection it opened or accepted, and what
// the socket layer would see.
struct Endpoint {
  Link* link = nullptr;
  ZRTContext* ctx = nullptr;
  ZRTAddr addr;
  ZRTSocket* socket = nullptr;   // opened or last accepted
  int accepts = 0;
  std::string received;
  size_t held = 0;               // bytes received and not yet consumed
  bool hold_reads = false;       // received bytes stay held until drained
  std::vector<uint32_t> states;  // state changes
  std::vector<uint32_t> errors;
  // Datagrams this side sent (when the link keeps them).
  std::vector<std::vector<uint8_t>> sent;
  std::vector<uint64_t> sent_ms;  // when each left
  bool keep_sent = false;
  // Data waiting to be written, and how far it went.
  std::string to_send;
  size_t sent_offset = 0;

  bool connected() const;
  // Writes what zRT accepts now.
  void pump();
  // The socket layer consumed what it held.
  void drain();
};

class Link {
 public:
  explicit Link(const LinkOptions& options = LinkOptions());
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  Endpoint a, b;
  LinkOptions options;
  uint64_t now_us = 1000000;
  std::mt19937 rng;
  uint64_t delivered = 0, dropped = 0;

  // a connects to b.
  ZRTSocket* connect();
  // One millisecond: due datagrams arrive (each batch followed by the
  // deferred acknowledgements), both sides run their timers and write.
  void step();
  // Steps until the condition holds or `limit_ms` passed; whether it held.
  bool run_until(const std::function<bool()>& done, uint64_t limit_ms);
  void advance_ms(uint64_t ms);
  // Hands a datagram to a side as if it came from the other.
  int inject(Endpoint& to, const std::vector<uint8_t>& bytes);
  // A packet of `from`'s connection as the engine would send it now.
  std::vector<uint8_t> packet(Endpoint& from, uint8_t type, uint16_t seq_nr, const std::string& payload = "");
  uint64_t now_ms() const { return now_us / 1000; }
  Endpoint& other(Endpoint& e) { return &e == &a ? b : a; }
  // Called by the contexts' send callback.
  void transmit(Endpoint& from, const uint8_t* bytes, size_t length, uint32_t flags);

 private:
  struct InFlight {
    Endpoint* to;
    std::vector<uint8_t> bytes;
  };
  std::multimap<uint64_t, InFlight> queue_;
};

// A deterministic pattern of n bytes.
std::string pattern(size_t n, uint32_t seed);

}  // namespace zrttest
