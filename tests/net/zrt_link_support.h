// Two zRT contexts joined by an in-memory link that can lose, reorder,
// duplicate, delay and size-limit datagrams. Time, random numbers and the
// link's choices come from the link (a fixed seed), so every run is the
// same; the test moves time with `step` or `run_until`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/ZRTSocket.h"
#include "zrt_wire_support.h"

namespace zrttest {

using zrtwire::LinkOptions;
using zrtwire::pattern;

class Link;

// One side: its context, the connection it opened or accepted, and what
// the socket layer would see.
struct Endpoint : zrtwire::SideRecord {
  Link* link = nullptr;
  ZRTContext* ctx = nullptr;
  ZRTSocket* socket = nullptr;    // opened or last accepted
  size_t held = 0;                // bytes received and not yet consumed
  bool hold_reads = false;        // received bytes stay held until drained
  std::vector<uint64_t> sent_ms;  // when each kept datagram left

  bool connected() const;
  // Writes what zRT accepts now.
  void pump();
  // The socket layer consumed what it held.
  void drain();
};

class Link : public zrtwire::Wire {
 public:
  explicit Link(const LinkOptions& options = LinkOptions());
  ~Link() override;

  Endpoint a, b;

  // a connects to b.
  ZRTSocket* connect();
  // One millisecond: due datagrams arrive (each batch followed by the
  // deferred acknowledgements), both sides run their timers and write.
  void step() override;
  // Hands a datagram to a side as if it came from the other.
  int inject(Endpoint& to, const std::vector<uint8_t>& bytes);
  // A packet of `from`'s connection as the engine would send it now.
  std::vector<uint8_t> packet(Endpoint& from, uint8_t type, uint16_t seq_nr, const std::string& payload = "");
  Endpoint& other(Endpoint& e) { return &e == &a ? b : a; }
  // Called by the contexts' send callback.
  void transmit(Endpoint& from, const uint8_t* bytes, size_t length, uint32_t flags);
};

}  // namespace zrttest
