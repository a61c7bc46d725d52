// Two zRT2 contexts joined by an in-memory link that can lose, reorder,
// duplicate and delay datagrams. Time, random numbers and the link's
// choices come from the link (a fixed seed), so every run is the same; the
// test moves time with `step` or `run_until`. Datagrams leave at the send
// time zRT2 gives them, as the paced thread would send them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/ZRT2Socket.h"
#include "zrt_wire_support.h"

namespace zrt2test {

using zrtwire::LinkOptions;
using zrtwire::pattern;

class Link;

struct Endpoint : zrtwire::SideRecord {
  Link* link = nullptr;
  ZRT2Context* ctx = nullptr;
  ZRT2Socket* socket = nullptr;  // opened or last accepted
  std::vector<std::string> log;

  bool connected() const;
  void pump();
  bool logged(const std::string& part) const;
};

class Link : public zrtwire::Wire {
 public:
  explicit Link(const LinkOptions& options = LinkOptions());
  ~Link() override;

  Endpoint a, b;

  ZRT2Socket* connect();
  // Connects and runs until both sides are connected (the accepting side
  // with the first data: a byte is written for it).
  bool connect_both();
  void step() override;  // one millisecond
  int inject(Endpoint& to, const std::vector<uint8_t>& bytes);
  Endpoint& other(Endpoint& e) { return &e == &a ? b : a; }
  void transmit(Endpoint& from, const uint8_t* bytes, size_t length, uint32_t flags, uint64_t send_time);
};

}  // namespace zrt2test
