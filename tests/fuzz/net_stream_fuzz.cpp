// What peers, trackers and proxies send arrives in pieces of any size: the
// framed-message reader and the proxy reply readers must stay inside what is
// queued, give the same messages however the stream is cut, never allocate
// for a length above the limit, and read a proxy reply no further than its
// protocol allows.
// First byte: bit 0 picks the reader (0 frames, 1 a proxy reply); for
// frames bit 1 holds the reading back after every message (back-pressure)
// until the piece is done, which must change nothing; for a proxy reply bits
// 1-6 pick the first proxy step, bit 7 a UDP association. Then pieces, each
// a length byte (1 + n % 64) and its bytes.
// fuzz-max-len: 10000
// fuzz-runs: 200000
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/NetworkConfig.h"
#include "net/ProxyClient.h"
#include "net/SyncSocket.h"
#include "net/network.h"
#include "tests/net/net_support.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace {

using nettest::Framed;

// The pieces of the input after the first byte: each starts with its length.
std::vector<std::string> cut(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces;
  size_t i = 0;
  while (i < size) {
    size_t n = 1 + data[i++] % 64;
    if (n > size - i) n = size - i;
    pieces.emplace_back(reinterpret_cast<const char*>(data + i), n);
    i += n;
  }
  return pieces;
}

// The messages a straightforward reading of the whole stream gives, and
// whether it ends on a refused length.
std::vector<std::string> reference(const std::string& s, uint32_t limit, bool* refused) {
  std::vector<std::string> out;
  size_t i = 0;
  *refused = false;
  while (s.size() - i >= 4) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data() + i);
    uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    i += 4;
    if (n > limit) {
      *refused = true;
      return out;
    }
    if (n == 0) continue;
    if (s.size() - i < n) return out;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

void frames(const std::vector<std::string>& pieces, bool hold_each) {
  auto* s = new Framed;
  s->hold_after_each = hold_each;
  TcpSocketHold hold(s);  // a refused stream closes the socket; keep it to look at
  std::string whole;
  for (const std::string& p : pieces) {
    whole += p;
    s->push_received(reinterpret_cast<const uint8_t*>(p.data()), p.size(), true);
    bool ended = false;
    // Each hold is let go again until this piece is read through.
    for (;;) {
      ended = s->process();
      if (ended || !s->reading_held()) break;
      s->HoldReading(false);
    }
    if (ended) break;
  }
  bool refused = false;
  std::vector<std::string> want = reference(whole, network_config().max_packet_size_mb << 20, &refused);
  CHECK(s->messages == want);
  CHECK(s->errors == (refused ? 1 : 0));
  CHECK(refused == (s->state() == kTcpClosed));
  hold.release_locked();
  delete s;
}

void proxy_reply(int first_step, bool udp, const std::vector<std::string>& pieces) {
  TcpSocket s;
  s.set_detection_mode(DETECT_UNKNOWN);
  SockAddr target = SockAddr::from_ip4(0xCB007105, 4000);
  int step = first_step;
  uint64_t fed = 0;
  for (const std::string& p : pieces) {
    s.push_received(reinterpret_cast<const uint8_t*>(p.data()), p.size(), true);
    fed += p.size();
    for (;;) {
      uint64_t before = s.consumable();
      int next = s.proxy_handshake(step, target, "files.example.com", udp);
      CHECK(s.consumable() <= before);
      CHECK(next == kProxyReady || next < 0 || (next >= 3 && next <= 8));
      if (next < 0 || next == kProxyReady) {
        // A reply is consumed no further than its own length.
        CHECK(s.consumable() <= fed);
        return;
      }
      // An HTTP line is never buffered beyond its limit.
      CHECK(!(step >= 7 && s.consumable() > kProxyMaxLine + 64));
      if (next == step) break;  // waits for more
      step = next;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static bool configured = [] {
    NetworkConfig c;
    c.max_packet_size_mb = 1;  // small enough for lengths in the input to cross it
    c.proxy_resolve = true;
    c.proxy_auth = true;
    c.proxy_username = "bob";
    c.proxy_password = "pw";
    network_set_config(c);
    return true;
  }();
  (void)configured;
  NetworkLock lock;
  std::vector<std::string> pieces = cut(data + 1, size - 1);
  if ((data[0] & 1) == 0)
    frames(pieces, (data[0] & 2) != 0);
  else
    proxy_reply(3 + ((data[0] >> 1) & 0x3F) % 6, (data[0] & 0x80) != 0, pieces);
  return 0;
}
