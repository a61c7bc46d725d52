// zRT2's rate controller, packet delay and send buffer, as tables over the
// functions, and the RTT probes and retransmission limits of a connection.
#include <gtest/gtest.h>

#include "net/ZRT2Engine.h"
#include "zrt2_link_support.h"

using zrt2test::Link;
using zrt2test::LinkOptions;

TEST(ZRT2Rate, PacketDelayAndSendBuffer) {
  const struct {
    uint64_t rate;
    uint64_t min_rtt;
    uint32_t extra;
    uint64_t delay, buffer;
  } rows[] = {
      // 1390 x 1,000,000 x 0.95 / (sqrt(2) x 1 MiB/s) = 890.4 us.
      {0x100000, kZrt2UnknownRtt, 0, 890, 0x10000},
      {0x100000, kZrt2UnknownRtt, 100, 890, 0x10000},
      // 2 x 20,000 x 1390 / 890 + 1 MiB / 20.
      {0x100000, 20000, 0, 890, 62471 + 52428},
      {0x100000, 20000, 100, 890, 62471 + 52428 + 139000},
      {kZrt2MinRate, 20000, 0, 91185, 0x10000},
      {kZrt2MaxRate, 1000000, 0, 9, 0x4000000},
      {1, 20000, 0, 1000000, 0x10000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rate);
    uint64_t delay = zrt2_packet_delay(1402, r.rate);
    EXPECT_EQ(delay, r.delay);
    EXPECT_EQ(zrt2_send_buffer(1402, r.rate, delay, r.min_rtt, r.extra), r.buffer);
  }
}

TEST(ZRT2Rate, ControllerGoesThroughItsStatesWithinItsBounds) {
  Zrt2Rate r;
  const uint64_t rtt = 20000;
  uint64_t now = 1000000;
  // Start: growth of 5% at 1 MiB/s while losses stay under 5%.
  zrt2_rate_control(&r, 0.01, now, rtt);
  EXPECT_EQ(r.state, kZrt2RateStart);
  EXPECT_EQ(r.rate, 1101004u);
  // Losses: back to the stable rate less a fifth, then sampling.
  uint64_t stable = r.stable;
  zrt2_rate_control(&r, 0.1, now, rtt);
  EXPECT_EQ(r.state, kZrt2RateSample);
  EXPECT_EQ(r.rate, static_cast<uint64_t>(static_cast<double>(stable) * 0.8));
  zrt2_rate_control(&r, 0, now, rtt);
  EXPECT_EQ(r.state, kZrt2RateSampling);
  EXPECT_EQ(r.extra, kZrt2Samples);
  zrt2_rate_control(&r, 0, now, rtt);
  EXPECT_EQ(r.state, kZrt2RateSampling);
  // A sample that came back in time keeps the rate.
  r.state = kZrt2RateSampled;
  r.delayed = 0.01;
  uint64_t rate = r.rate;
  zrt2_rate_control(&r, 0, now, rtt);
  EXPECT_EQ(r.state, kZrt2RateSteady);
  EXPECT_EQ(r.rate, rate);
  EXPECT_EQ(r.extra, 0u);
  // Steady: nothing before a minimum RTT passed, then 1% at a time.
  zrt2_rate_control(&r, 0, now + rtt - 1, rtt);
  EXPECT_EQ(r.rate, rate);
  zrt2_rate_control(&r, 0, now + rtt, rtt);
  EXPECT_EQ(r.rate, static_cast<uint64_t>(static_cast<double>(rate) * 1.01));
  // Losses in steady state start a new sample at once.
  zrt2_rate_control(&r, 0.2, now + 3 * rtt, rtt);
  EXPECT_EQ(r.state, kZrt2RateSampling);
  EXPECT_LT(r.rate, rate);
  // A sample mostly unacknowledged cuts the rate.
  r.state = kZrt2RateSampled;
  r.delayed = 0.5;
  stable = r.stable;
  zrt2_rate_control(&r, 0, now + 4 * rtt, rtt);
  EXPECT_LT(r.stable, stable);
  EXPECT_EQ(r.rate, r.stable);

  // The bounds, from either end, whatever the losses.
  for (double loss : {0.0, 1.0}) {
    Zrt2Rate edge;
    edge.rate = edge.stable = loss > 0 ? kZrt2MinRate : kZrt2MaxRate;
    for (int i = 0; i < 200; i++) {
      if (edge.state == kZrt2RateSampling) {
        edge.state = kZrt2RateSampled;
        edge.delayed = loss;
      }
      zrt2_rate_control(&edge, loss, now + i * rtt, rtt);
      ASSERT_GE(edge.rate, kZrt2MinRate);
      ASSERT_LE(edge.rate, kZrt2MaxRate);
    }
  }
}

TEST(ZRT2Rate, AProbeResponseWithAnUnexpectedNumberLeavesTheRttAlone) {
  Link link;
  ASSERT_TRUE(link.connect_both());
  zrt2_context_set_option(link.a.ctx, kZrtOptLogDebug, 1);
  ZRT2Socket* a = link.a.socket;
  a->probe_time = link.now_us - 5000;
  a->probe_expect = a->seq_nr;
  const uint64_t min = a->min_rtt, avg = a->avg_rtt, last = a->last_probe_rtt;
  std::vector<uint8_t> d(kZrt2HeaderSize);
  Zrt2Header h;
  h.type = kZrt2State;
  h.flags = kZrt2ProbeResponse;
  h.connid = static_cast<uint16_t>(link.b.socket->conn_id_send);
  h.seq_nr = link.b.socket->seq_nr;
  h.ack_nr = a->probe_expect + 7;
  zrt2_write_header(d.data(), h);
  link.inject(link.a, d);
  EXPECT_EQ(a->min_rtt, min);
  EXPECT_EQ(a->avg_rtt, avg);
  EXPECT_EQ(a->last_probe_rtt, last);
  EXPECT_TRUE(link.a.logged("unexpected pk_ack_nr"));
  // The expected one is taken: 5 ms is the new minimum.
  h.ack_nr = a->probe_expect;
  zrt2_write_header(d.data(), h);
  link.inject(link.a, d);
  EXPECT_EQ(a->last_probe_rtt, 5000u);
  EXPECT_EQ(a->min_rtt, 5000u);
}

TEST(ZRT2Timers, ASynIsRetriedOnceAndDataTwiceBeforeTheReset) {
  {
    LinkOptions black_hole;
    black_hole.loss = 1;
    Link link(black_hole);
    link.a.keep_sent = true;
    link.connect();
    ASSERT_TRUE(link.run_until([&] { return !link.a.errors.empty(); }, 60000));
    EXPECT_EQ(link.a.errors, std::vector<uint32_t>{kZrt2ErrTimedOut});
    EXPECT_EQ(link.a.sent.size(), 2u);
  }
  Link link;
  ASSERT_TRUE(link.connect_both());
  link.advance_ms(100);
  link.options.loss = 1;
  link.a.keep_sent = true;
  std::vector<uint64_t> sent_at;
  link.a.to_send = "data";
  link.a.pump();
  // The data packet's sends (probe requests go beside them).
  size_t seen = 0;
  ASSERT_TRUE(link.run_until(
      [&] {
        for (; seen < link.a.sent.size(); seen++)
          if (link.a.sent[seen][0] == 0x03) sent_at.push_back(link.now_us / 1000);
        return !link.a.errors.empty();
      },
      120000));
  EXPECT_EQ(link.a.errors, std::vector<uint32_t>{kZrt2ErrTimedOut});
  ASSERT_EQ(sent_at.size(), 3u) << "the first send and two retries";
  // The RTO is at least 2000 ms (four average RTTs would be 80 ms here).
  EXPECT_GE(sent_at[1] - sent_at[0], 2000u);
  EXPECT_GE(sent_at[2] - sent_at[1], 4000u);
}
