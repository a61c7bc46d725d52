// The path-MTU search of both zRT engines over their in-memory links (a
// link that loses larger datagrams sent with the don't-fragment flag): the
// search settles on what the link carries, a probe lost by a time-out lowers
// the ceiling without backing off, and the search starts again after 30
// minutes. zRT2 logs its steps on the MTU level; version 1's are recorded
// from its search.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "net/ZRT2Engine.h"
#include "net/ZRTEngine.h"
#include "zrt2_link_support.h"
#include "zrt_link_support.h"

namespace {

struct Version1 {
  using Link = zrttest::Link;
  using Socket = ZRTSocket;
  // Version 1 writes no log lines: the steps of the opening side's search
  // are recorded from the search itself, in the words zRT2 logs them in.
  static std::vector<std::string>& steps() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void note(void*, const char* what, const ZrtPathMtu& mtu) {
    char line[128];
    snprintf(line, sizeof line, "MTU [%s] floor:%u ceiling:%u current:%u", what, mtu.floor, mtu.ceiling, mtu.size());
    steps().push_back(line);
  }
  static Socket* open(Link& link) {
    steps().clear();
    link.connect();
    link.a.socket->mtu.note = note;
    link.run_until([&] { return link.a.connected() && link.b.socket; }, 2000);
    return link.a.socket;
  }
  static void log_mtu(Link&) {}
  static bool logged(Link&, const char* line) {
    for (const std::string& s : steps())
      if (s.find(line) != std::string::npos) return true;
    return false;
  }
  static int64_t write(Socket* s, const std::string& d) { return zrt_write(s, d.data(), d.size()); }
  static size_t payload(Socket* s) { return zrt_packet_size(s); }
};

struct Version2 {
  using Link = zrt2test::Link;
  using Socket = ZRT2Socket;
  static Socket* open(Link& link) { return link.connect_both() ? link.a.socket : nullptr; }
  static void log_mtu(Link& link) { zrt2_context_set_option(link.a.ctx, kZrtOptLogMtu, 1); }
  static bool logged(Link& link, const char* line) { return link.a.logged(line); }
  static int64_t write(Socket* s, const std::string& d) { return zrt2_write(s, d.data(), d.size()); }
  static size_t payload(Socket* s) { return zrt2_payload_size(s); }
};

template <class V>
class ZRTPathMtu : public testing::Test {};
using Versions = testing::Types<Version1, Version2>;
TYPED_TEST_SUITE(ZRTPathMtu, Versions);

}  // namespace

TYPED_TEST(ZRTPathMtu, TheSearchSettlesOnWhatTheLinkCarries) {
  using V = TypeParam;
  const struct Case {
    size_t link_max;
    uint32_t low, high;
  } cases[] = {
      {1300, 1300 - 16, 1300},
      {1402, 1402, 1402},
      {900, 900 - 16, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link_max);
    zrtwire::LinkOptions o;
    o.max_datagram = c.link_max;
    typename V::Link link(o);
    V::log_mtu(link);
    typename V::Socket* s = V::open(link);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->mtu.ceiling, 1402u);
    link.a.to_send = zrtwire::pattern(3u << 20, 1);
    link.a.pump();
    ASSERT_TRUE(link.run_until([&] { return link.b.received.size() == link.a.to_send.size(); }, 600000));
    EXPECT_TRUE(link.b.received == link.a.to_send);
    EXPECT_GE(s->mtu.floor, c.low);
    EXPECT_LE(s->mtu.floor, c.high);
    EXPECT_EQ(s->mtu.ceiling, s->mtu.floor);  // the search ended
    EXPECT_TRUE(V::logged(link, "MTU [PROBE] floor:576 ceiling:1402 current:1402"));
    EXPECT_TRUE(V::logged(link, "MTU [DONE]"));

    // Thirty minutes on, the search starts again from the family's ceiling.
    link.advance_ms(30 * 60 * 1000 + 1000);
    link.a.to_send += zrtwire::pattern(100000, 2);
    link.a.pump();
    EXPECT_EQ(s->mtu.ceiling, 1402u);
    EXPECT_EQ(s->mtu.floor, kZrtMtuFloor);
    EXPECT_TRUE(V::logged(link, "MTU [RESET] floor:576 ceiling:1402"));
    ASSERT_TRUE(link.run_until([&] { return link.b.received.size() == link.a.to_send.size(); }, 60000));
    EXPECT_TRUE(link.b.received == link.a.to_send);
  }
}

TYPED_TEST(ZRTPathMtu, AProbeLostByTimeoutLowersTheCeilingWithoutBackingOff) {
  using V = TypeParam;
  zrtwire::LinkOptions o;
  o.max_datagram = 1300;
  typename V::Link link(o);
  typename V::Socket* s = V::open(link);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->mtu.ceiling, 1402u);
  // Version 1's congestion window, opened wide: the time-out leaves it so.
  // (zRT2's time-outs never change its rate.)
  if constexpr (std::is_same_v<V, Version1>) s->max_window = 50000;
  std::string one(V::payload(s), 'p');
  ASSERT_EQ(V::write(s, one), static_cast<int64_t>(one.size()));
  ASSERT_EQ(s->mtu.probe_size, 1402u);
  uint32_t timeout = s->retransmit_timeout;
  ASSERT_TRUE(link.run_until([&] { return s->mtu.ceiling != 1402; }, 10000));
  EXPECT_EQ(s->mtu.ceiling, 1401u);
  EXPECT_EQ(s->mtu.current, (576u + 1401u) / 2);
  EXPECT_EQ(s->retransmit_timeout, timeout);
  if constexpr (std::is_same_v<V, Version1>) {
    EXPECT_EQ(s->max_window, 50000u);
  }
  // Its copy leaves without the don't-fragment flag and gets through.
  ASSERT_TRUE(link.run_until([&] { return link.b.received.size() >= one.size(); }, 10000));
  EXPECT_TRUE(link.a.errors.empty());
}

TEST(ZRTPathMtu, Zrt2LogsTheStepsOfTheSearchAndReportsTheSizeInUse) {
  zrtwire::LinkOptions o;
  o.max_datagram = 1300;
  zrt2test::Link link(o);
  zrt2_context_set_option(link.a.ctx, kZrtOptLogMtu, 1);
  ASSERT_TRUE(link.connect_both());
  link.a.to_send = zrtwire::pattern(1u << 20, 1);
  link.a.pump();
  ASSERT_TRUE(link.run_until([&] { return link.b.received.size() == link.a.to_send.size(); }, 600000));
  EXPECT_TRUE(link.a.logged("MTU [DUPACK]") || link.a.logged("MTU [PROBE-TIMEOUT]"));
  Zrt2Stats stats;
  ASSERT_TRUE(zrt2_get_stats(link.a.socket, &stats));
  EXPECT_EQ(stats.mtu_guess, link.a.socket->mtu.size());
  // The accepting side's MTU level is off: it logs none of it.
  EXPECT_FALSE(link.b.logged("MTU ["));
}
