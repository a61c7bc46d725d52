// zRT version 1 timers on the link's clock: SYN retries and the connect
// time-out, close while connecting, keep-alives and the zero-window probe.
#include <gtest/gtest.h>

#include "net/ZRTEngine.h"
#include "zrt_link_support.h"

using zrttest::Link;

namespace {

// The datagrams of one type a side sent, with their times.
std::vector<uint64_t> sent_of_type(const zrttest::Endpoint& e, uint8_t type) {
  std::vector<uint64_t> times;
  for (size_t i = 0; i < e.sent.size(); i++)
    if ((e.sent[i][0] >> 4) == type) times.push_back(e.sent_ms[i]);
  return times;
}

}  // namespace

// The link drops every datagram, so the SYN is never answered: the expected send times of 0, 3000
// and 9000 ms leave gaps of 3 and 6 s, and the failure at 21000 ms follows a further 12 s with no
// fourth SYN.
TEST(ZRTTimers, SynRetriesAtZeroThreeAndNineSecondsThenTimesOut) {
  Link link;
  link.options.loss = 1;
  link.a.keep_sent = true;
  uint64_t start = link.now_ms();
  link.connect();
  ASSERT_TRUE(link.run_until([&] { return !link.a.errors.empty(); }, 30000));
  uint64_t failed = link.now_ms() - start;
  std::vector<uint64_t> syns = sent_of_type(link.a, kZrtPktSyn);
  ASSERT_EQ(syns.size(), 3u);
  const uint64_t expected[] = {0, 3000, 9000};
  // Each retry may land up to 500 ms from its expected time, since the link's clock moves in
  // steps.
  for (size_t i = 0; i < 3; i++) EXPECT_NEAR(double(syns[i] - start), double(expected[i]), 500) << i;
  EXPECT_NEAR(double(failed), 21000, 500);
  EXPECT_EQ(link.a.errors, std::vector<uint32_t>{kZrtTimedOut});
}

TEST(ZRTTimers, CloseWhileConnectingWaitsSixtyMillisecondsThenGoes) {
  Link link;
  link.options.loss = 1;
  ZRTSocket* s = link.connect();
  zrt_close(s);
  // Closing before any answer does not free the socket at once: it enters the destroy delay with
  // its timer set 60 ms ahead, and the 1100 ms advance is well past that.
  EXPECT_EQ(s->state, kZrtDestroyDelay);
  EXPECT_EQ(s->rto_timeout, link.now_ms() + 60);
  link.advance_ms(1100);
  EXPECT_EQ(link.a.ctx->sockets.count(), 0u);
}

TEST(ZRTTimers, KeepAliveAfterTwentyNineSecondsOfSilence) {
  Link link;
  link.connect();
  ASSERT_TRUE(link.run_until([&] { return link.a.connected(); }, 2000));
  link.a.keep_sent = true;
  uint64_t quiet_from = link.now_ms();
  // At 28 s of silence nothing has gone out; by 30 s exactly one STATE packet has, at about 29 s.
  link.advance_ms(28000);
  EXPECT_TRUE(link.a.sent.empty());
  link.advance_ms(2000);
  ASSERT_EQ(link.a.sent.size(), 1u);
  ZrtHeader h;
  ASSERT_TRUE(zrt_read_header(link.a.sent[0].data(), link.a.sent[0].size(), &h));
  EXPECT_EQ(h.type, kZrtPktState);
  // It acknowledges one packet less than was received, so the peer answers.
  EXPECT_EQ(h.ack_nr, static_cast<uint16_t>(link.a.socket->ack_nr - 1));
  EXPECT_NEAR(double(link.a.sent_ms[0] - quiet_from), 29000, 600);
}

TEST(ZRTTimers, AZeroWindowLetsOneProbeOutAfterFifteenSeconds) {
  Link link;
  link.connect();
  ASSERT_TRUE(link.run_until([&] { return link.a.connected() && link.b.socket; }, 2000));
  // Loss is switched on only after the handshake, so from here on nothing the side sends reaches
  // the peer and its data cannot be acknowledged.
  link.options.loss = 1;
  link.a.keep_sent = true;
  // The peer announces a closed window.
  std::vector<uint8_t> ack = link.packet(link.b, kZrtPktState, link.b.socket->seq_nr);
  // The window field of the peer's acknowledgement is overwritten with zero to announce a closed
  // window.
  zrt_put32(ack.data() + kZrtOffWindow, 0);
  link.inject(link.a, ack);
  EXPECT_EQ(link.a.socket->max_window_user, 0u);
  link.a.to_send = std::string(5000, 'z');
  link.a.pump();
  link.advance_ms(14000);
  // No data leaves for 14 s; by 15.6 s exactly one probe has, and the usable window has been
  // raised from zero to the probe window.
  EXPECT_TRUE(sent_of_type(link.a, kZrtPktData).empty());
  link.advance_ms(1600);
  EXPECT_EQ(sent_of_type(link.a, kZrtPktData).size(), 1u);
  EXPECT_EQ(link.a.socket->max_window_user, kZrtProbeWindow);
}
