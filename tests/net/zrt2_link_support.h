// Two zRT2 contexts joined by an in-memory link that can lose, reorder,
// duplicate and delay datagrams. Time, random numbers and the link's
// choices come from the link (a fixed seed), so every run is the same; the
// test moves time with `step` or `run_until`. Datagrams leave at the send
// time zRT2 gives them, as the paced thread would send them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "net/ZRT2Socket.h"

namespace zrt2test {

struct LinkOptions {
  double loss = 0;
  double duplicate = 0;
  double reorder = 0;
  uint32_t reorder_ms = 5;
  uint32_t delay_ms = 10;  // one way
  uint32_t seed = 1;
};

class Link;

struct Endpoint {
  Link* link = nullptr;
  ZRT2Context* ctx = nullptr;
  ZRTAddr addr;
  ZRT2Socket* socket = nullptr;  // opened or last accepted
  int accepts = 0;
  std::string received;
  std::vector<uint32_t> states;
  std::vector<uint32_t> errors;
  std::vector<std::string> log;
  std::vector<std::vector<uint8_t>> sent;  // when keep_sent
  bool keep_sent = false;
  std::string to_send;
  size_t sent_offset = 0;

  bool connected() const;
  void pump();
  bool logged(const std::string& part) const;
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

  ZRT2Socket* connect();
  // Connects and runs until both sides are connected (the accepting side
  // with the first data: a byte is written for it).
  bool connect_both();
  void step();  // one millisecond
  bool run_until(const std::function<bool()>& done, uint64_t limit_ms);
  void advance_ms(uint64_t ms);
  int inject(Endpoint& to, const std::vector<uint8_t>& bytes);
  Endpoint& other(Endpoint& e) { return &e == &a ? b : a; }
  void transmit(Endpoint& from, const uint8_t* bytes, size_t length, uint64_t send_time);

 private:
  struct InFlight {
    Endpoint* to;
    std::vector<uint8_t> bytes;
  };
  std::multimap<uint64_t, InFlight> queue_;
};

std::string pattern(size_t n, uint32_t seed);

}  // namespace zrt2test
