// zRT version 1 window and RTT rules, as tables over the engine's functions
// on a connected socket (the path-MTU search is in ZRTPathMtu_test.cpp).
#include <gtest/gtest.h>

#include "net/ZRTEngine.h"
#include "zrt_link_support.h"

using zrttest::Link;
using zrttest::LinkOptions;

namespace {

// Starts the link's connect and runs it, for at most 2000, until side a reports connected and side
// b has a socket, then hands back a's socket for the test to set up.
ZRTSocket* connected(Link& link) {
  link.connect();
  link.run_until([&] { return link.a.connected() && link.b.socket; }, 2000);
  return link.a.socket;
}

// Fills every slot of the socket's recent delay history with one value, so whatever the engine
// reads from that history sees a steady delay.
void set_delay(ZRTSocket* s, uint32_t us) {
  for (uint32_t& r : s->our_hist.recent) r = us;
}

}  // namespace

TEST(ZRTCongestion, WindowFollowsTheDelayTarget) {
  const struct Case {
    const char* what;
    double delay;  // fraction of the 100 ms target
    bool slow_start;
    uint64_t full_ago;  // ms since the window was last full
    size_t sndbuf;
    int change;  // window: -1 smaller, 0 same, 1 larger
    bool slow_after;
  } cases[] = {
      {"at the target", 1.0, false, 0, 0x100000, 0, false},
      {"at the target in slow start", 1.0, true, 0, 0x100000, 0, false},
      {"within 10% of the target ends slow start", 0.95, true, 0, 0x100000, 0, false},
      {"further below continues slow start", 0.5, true, 0, 0x100000, 1, true},
      {"below the target grows", 0.5, false, 0, 0x100000, 1, false},
      {"not full in the last second: no growth", 0.5, false, 1500, 0x100000, 0, false},
      {"above the target shrinks", 1.5, false, 0, 0x100000, -1, false},
      {"above the target shrinks also when not full", 1.5, false, 1500, 0x100000, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    ZRTSocket* s = connected(link);
    s->max_window = 20000;
    s->slow_start = c.slow_start;
    s->opt_sndbuf = c.sndbuf;
    s->ssthresh = c.sndbuf;
    // Puts the last full window full_ago milliseconds back, so 1500 lies outside the last second
    // named by the cases.
    s->last_maxed_out_window = link.now_ms() - c.full_ago;
    // Scales the fraction to microseconds of the 100 ms target, e.g. 0.95 gives 95000.
    uint32_t delay = static_cast<uint32_t>(100000 * c.delay);
    set_delay(s, delay);
    zrt_apply_ccontrol(s, 5000, delay, delay);
    // Only the direction of the change from the 20000 set above is compared, not its size.
    int change = s->max_window > 20000 ? 1 : s->max_window < 20000 ? -1 : 0;
    EXPECT_EQ(change, c.change) << s->max_window;
    EXPECT_EQ(s->slow_start, c.slow_after);
  }
}

// The window settles on kZrtMinWindow both with a 5-byte send buffer at half the target delay and
// when a 12-byte window meets nine times the target.
TEST(ZRTCongestion, WindowNeverBelowTenBytes) {
  Link link;
  ZRTSocket* s = connected(link);
  s->opt_sndbuf = 5;
  set_delay(s, 50000);
  zrt_apply_ccontrol(s, 5000, 50000, 50000);
  EXPECT_EQ(s->max_window, kZrtMinWindow);
  s->opt_sndbuf = 0x100000;
  s->max_window = 12;
  s->slow_start = false;
  set_delay(s, 900000);
  zrt_apply_ccontrol(s, 5000, 900000, 900000);
  EXPECT_EQ(s->max_window, kZrtMinWindow);
}

TEST(ZRTCongestion, RttSamplesOnlyFromPacketsSentOnce) {
  const struct Case {
    const char* what;
    uint32_t transmissions;
    uint64_t rtt_ms;
    uint32_t rtt, rto;
  } cases[] = {
      {"first sample", 1, 50, 50, 1000},
      {"resent packet: no sample", 2, 50, 0, 3000},
      {"a long round trip", 1, 800, 800, 2400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    ZRTSocket* s = connected(link);
    // A known start of rtt 0 and rto 3000 shows whether a sample was taken: the resent case must
    // leave both as they are.
    s->rtt = 0;
    s->rto = 3000;
    auto pkt = std::make_unique<ZrtOutPacket>();
    pkt->data.resize(kZrtHeaderSize);
    pkt->transmissions = c.transmissions;
    // Stamps the packet rtt_ms before now in microseconds, e.g. 50 ms gives now_us minus 50000.
    pkt->time_sent = link.now_us - c.rtt_ms * 1000;
    s->outbuf.put(500, std::move(pkt));
    EXPECT_EQ(zrt_ack_packet(s, 500), 0);
    EXPECT_EQ(s->rtt, c.rtt);
    EXPECT_EQ(s->rto, c.rto);
  }
}
