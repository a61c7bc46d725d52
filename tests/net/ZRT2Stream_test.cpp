// zRT2 streams between two contexts over the in-memory link: whole streams
// through loss, reordering and duplication, late copies of delivered
// packets, and packets far ahead of the stream.
#include <gtest/gtest.h>

#include "net/ZRT2Engine.h"
#include "zrt2_link_support.h"

using zrt2test::Link;
using zrt2test::LinkOptions;
using zrt2test::pattern;

TEST(ZRT2Stream, ArrivesInOrderAndIntactThroughALossyLink) {
  struct Case {
    const char* what;
    LinkOptions options;
    size_t bytes;
  };
  LinkOptions lossy;
  lossy.loss = 0.05;
  lossy.reorder = 0.05;
  lossy.duplicate = 0.02;
  lossy.seed = 7;
  const Case cases[] = {
      {"50 MiB with 5% loss, reordering and duplicates", lossy, 50u << 20},
      {"a clean link", LinkOptions(), 1u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Link link(c.options);
    ASSERT_TRUE(link.connect_both());
    link.a.to_send = pattern(c.bytes, 3);
    link.a.pump();
    ASSERT_TRUE(link.run_until([&] { return link.b.received.size() >= c.bytes; }, 3600000))
        << link.b.received.size() << " of " << c.bytes;
    EXPECT_TRUE(link.b.received == link.a.to_send);
    EXPECT_TRUE(link.a.errors.empty());
    EXPECT_TRUE(link.b.errors.empty());
    // Late copies of delivered packets are counted and not kept.
    link.advance_ms(3000);
    EXPECT_TRUE(link.b.socket->received.empty()) << link.b.socket->received.size();
    EXPECT_GE(link.a.socket->rate.rate, kZrt2MinRate);
    EXPECT_LE(link.a.socket->rate.rate, kZrt2MaxRate);
  }
}

TEST(ZRT2Stream, PacketsFarAheadAreAcknowledgedAndNotKept) {
  Link link;
  ASSERT_TRUE(link.connect_both());
  ZRT2Socket* b = link.b.socket;
  link.b.keep_sent = true;
  auto data = [&](uint32_t seq) {
    std::vector<uint8_t> d(kZrt2HeaderSize + 4, 'x');
    Zrt2Header h;
    h.type = kZrt2Data;
    h.connid = static_cast<uint16_t>(link.a.socket->conn_id_send);
    h.seq_nr = seq;
    h.ack_nr = link.a.socket->announced_nr;
    zrt2_write_header(d.data(), h);
    return d;
  };
  const uint32_t in_order = b->ack_nr;
  // A flood beyond what one report can describe, then a few just within.
  for (uint32_t i = 0; i < 20000; i++) EXPECT_EQ(link.inject(link.b, data(in_order + 65536 + i * 7)), 1);
  EXPECT_TRUE(b->received.empty());
  EXPECT_FALSE(link.b.sent.empty()) << "far-ahead packets are acknowledged";
  EXPECT_EQ(link.inject(link.b, data(in_order + 65535)), 1);
  EXPECT_EQ(link.inject(link.b, data(in_order + 2)), 1);
  EXPECT_EQ(b->received.size(), 2u);
}

TEST(ZRT2Stream, DatagramsThatAreNotZrt2AreNotTaken) {
  Link link;
  std::vector<uint8_t> state(kZrt2HeaderSize, 0);
  state[0] = 0x23;
  std::vector<uint8_t> v1 = state;
  v1[0] = 0x21;
  std::vector<uint8_t> magic = {'Q', 'S', 'Y', 'N', 'C', 0, 'd', 'e', 0, 0, 0, 0};
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    int taken;
  } rows[] = {
      {"11 bytes", std::vector<uint8_t>(state.begin(), state.end() - 1), 0},
      {"version 1", v1, 0},
      {"the packet magic", magic, 0},
      {"a STATE of no connection", state, 1},
  };
  for (const auto& r : rows) EXPECT_EQ(link.inject(link.a, r.bytes), r.taken) << r.what;
}

TEST(ZRT2Stream, AClosedStreamEndsOnBothSides) {
  LinkOptions lossy;
  lossy.loss = 0.05;
  Link link(lossy);
  ASSERT_TRUE(link.connect_both());
  link.a.to_send = pattern(300000, 9);
  link.a.pump();
  ASSERT_TRUE(link.run_until([&] { return link.a.sent_offset == link.a.to_send.size(); }, 60000));
  zrt2_close(link.a.socket);
  // Everything arrives before the end of stream.
  auto got_eof = [&] {
    for (uint32_t s : link.b.states)
      if (s == kZrtStateEof) return true;
    return false;
  };
  ASSERT_TRUE(link.run_until(got_eof, 60000));
  EXPECT_TRUE(link.b.received == link.a.to_send);
  zrt2_close(link.b.socket);
  ASSERT_TRUE(link.run_until([&] { return link.a.ctx->sockets.empty() && link.b.ctx->sockets.empty(); }, 60000));
  EXPECT_TRUE(link.b.errors.empty());
}
