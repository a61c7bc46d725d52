// zRT version 1 wire and connection rules: what is not a packet, repeated
// SYNs, RESETs for unknown connections, the reorder window and the receive
// buffer it shares, out-of-order delivery and the end of the stream, and
// what a RESET reports.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "net/ZRTEngine.h"
#include "zrt_link_support.h"

using zrttest::Link;
using zrttest::LinkOptions;

namespace {

std::vector<uint8_t> header(uint8_t first, uint8_t ext, uint16_t connid, uint16_t seq) {
  std::vector<uint8_t> b(kZrtHeaderSize, 0);
  b[0] = first;
  b[1] = ext;
  zrt_put16(b.data() + 2, connid);
  zrt_put16(b.data() + kZrtOffSeq, seq);
  return b;
}

std::vector<uint8_t> with(std::vector<uint8_t> b, std::initializer_list<uint8_t> more) {
  b.insert(b.end(), more);
  return b;
}

// A connected pair whose link carries nothing more: the test hands each
// side its datagrams itself.
struct Quiet {
  Link link;
  Quiet() {
    link.connect();
    link.run_until([&] { return link.a.connected() && link.b.socket; }, 2000);
    link.options.loss = 1;
    link.a.keep_sent = link.b.keep_sent = true;
  }
  uint16_t next_from_a() const { return static_cast<uint16_t>(link.b.socket->ack_nr + 1); }
};

}  // namespace

TEST(ZRTRules, DatagramsThatAreNotPacketsAreNotTaken) {
  const struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int taken;
  } cases[] = {
      {"data for an unknown connection", header(0x01, 0, 77, 5), 1},
      {"first byte above 0x4F", header(0x51, 0, 77, 5), 0},
      {"version 2", header(0x02, 0, 77, 5), 0},
      {"first extension type 3", header(0x01, 3, 77, 5), 0},
      {"shorter than a header", std::vector<uint8_t>(19, 0x01), 0},
      {"chain past the end", with(header(0x01, 1, 77, 5), {0, 4, 0xFF}), 0},
      {"chain header cut", with(header(0x01, 1, 77, 5), {0}), 0},
      {"extension bits of 7 bytes", with(header(0x01, 2, 77, 5), {0, 7, 1, 2, 3, 4, 5, 6, 7}), 0},
      {"extension bits of 8 bytes", with(header(0x01, 2, 77, 6), {0, 8, 1, 2, 3, 4, 5, 6, 7, 8}), 1},
      {"unknown type later in the chain is skipped", with(header(0x01, 1, 77, 7), {9, 0, 0, 1, 0xAA}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    link.b.keep_sent = true;
    EXPECT_EQ(link.inject(link.b, c.bytes), c.taken);
    // Only a packet is answered (with a RESET).
    EXPECT_EQ(link.b.sent.size(), static_cast<size_t>(c.taken));
  }
}

TEST(ZRTRules, ARepeatedSynMakesOneConnection) {
  Link link;
  link.options.loss = 1;
  link.a.keep_sent = true;
  link.connect();
  ASSERT_EQ(link.a.sent.size(), 1u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(link.inject(link.b, link.a.sent[0]), 1);
  EXPECT_EQ(link.b.accepts, 1);
  EXPECT_EQ(link.b.ctx->sockets.count(), 1u);
}

TEST(ZRTRules, UnknownConnectionsGetOneResetPerAddressIdAndSequence) {
  Link link;
  link.b.keep_sent = true;
  auto resets = [&] { return link.b.sent.size(); };
  link.inject(link.b, header(0x01, 0, 40, 100));
  EXPECT_EQ(resets(), 1u);
  ZrtHeader h;
  ASSERT_TRUE(zrt_read_header(link.b.sent[0].data(), link.b.sent[0].size(), &h));
  EXPECT_EQ(h.type, kZrtPktReset);
  EXPECT_EQ(h.connid, 40);
  EXPECT_EQ(h.ack_nr, 100);
  // Repeats less than 10 s apart keep the record alive and get nothing.
  for (int i = 0; i < 4; i++) {
    link.advance_ms(8000);
    link.inject(link.b, header(0x01, 0, 40, 100));
  }
  EXPECT_EQ(resets(), 1u);
  link.inject(link.b, header(0x01, 0, 40, 101));
  link.inject(link.b, header(0x01, 0, 41, 100));
  EXPECT_EQ(resets(), 3u);
  // After 10 s of quiet the record is gone.
  link.advance_ms(11000);
  link.inject(link.b, header(0x01, 0, 40, 100));
  EXPECT_EQ(resets(), 4u);
  // At most 1000 records.
  for (uint16_t seq = 0; seq < 1100; seq++) link.inject(link.b, header(0x01, 0, 50, seq));
  EXPECT_EQ(link.b.ctx->resets.size(), kZrtMaxResetRecords);
  // A RESET for an unknown connection is taken and not answered.
  size_t before = resets();
  EXPECT_EQ(link.inject(link.b, header(0x31, 0, 60, 1)), 1);
  EXPECT_EQ(resets(), before);
}

TEST(ZRTRules, PacketsTooFarAheadAreDroppedAndGapsCloseInOrder) {
  Quiet q;
  Link& link = q.link;
  uint16_t next = q.next_from_a();
  // A first data packet makes the accepting side connected.
  link.inject(link.b, link.packet(link.a, kZrtPktData, next, "a"));
  ASSERT_EQ(link.b.socket->state, kZrtConnected);
  next++;
  link.inject(link.b, link.packet(link.a, kZrtPktData, static_cast<uint16_t>(next + 1024), "far"));
  EXPECT_EQ(link.b.socket->reorder.count(), 0u);
  link.inject(link.b, link.packet(link.a, kZrtPktData, static_cast<uint16_t>(next + 1023), "edge"));
  EXPECT_EQ(link.b.socket->reorder.count(), 1u);

  // next+2 and a FIN at next+3 wait for next and next+1; a duplicate
  // changes nothing; a packet after the FIN is dropped.
  link.inject(link.b, link.packet(link.a, kZrtPktData, static_cast<uint16_t>(next + 2), "d"));
  link.inject(link.b, link.packet(link.a, kZrtPktData, static_cast<uint16_t>(next + 2), "X"));
  link.inject(link.b, link.packet(link.a, kZrtPktFin, static_cast<uint16_t>(next + 3)));
  link.inject(link.b, link.packet(link.a, kZrtPktData, static_cast<uint16_t>(next + 4), "late"));
  link.inject(link.b, link.packet(link.a, kZrtPktData, next, "b"));
  EXPECT_EQ(link.b.received, "ab");
  EXPECT_EQ(link.b.socket->state, kZrtConnected);
  link.inject(link.b, link.packet(link.a, kZrtPktData, static_cast<uint16_t>(next + 1), "c"));
  EXPECT_EQ(link.b.received, "abcd");
  EXPECT_EQ(link.b.socket->state, kZrtGotFin);
  ASSERT_FALSE(link.b.states.empty());
  EXPECT_EQ(link.b.states.back(), kZrtStateEof);
}

TEST(ZRTRules, WhatWaitsBehindAGapStaysWithinTheReceiveBuffer) {
  Quiet q;
  Link& link = q.link;
  uint16_t next = q.next_from_a();
  link.inject(link.b, link.packet(link.a, kZrtPktData, next, "a"));
  ZRTSocket* b = link.b.socket;
  ASSERT_EQ(b->state, kZrtConnected);
  next++;
  // The packet `next` is left out; large packets fill the reorder window
  // after it, eight times the receive buffer.
  const std::string big(8000, 'h');
  for (uint16_t i = 1; i < kZrtReorderWindow; i++)
    link.inject(link.b, link.packet(link.a, kZrtPktData, static_cast<uint16_t>(next + i), big));
  EXPECT_LE(b->reorder.bytes(), b->opt_rcvbuf);
  const size_t held = b->reorder.count();
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, kZrtReorderWindow - 1);
  // The gap closes: what was held follows in order.
  link.inject(link.b, link.packet(link.a, kZrtPktData, next, "g"));
  EXPECT_EQ(link.b.received.size(), 2 + held * big.size());
  EXPECT_TRUE(b->reorder.empty());
}

TEST(ZRTRules, AResetReportsRefusedBeforeTheConnectionAndResetAfter) {
  {
    Link link;
    link.options.loss = 1;
    link.a.keep_sent = true;
    link.connect();
    ZrtHeader syn;
    ASSERT_TRUE(zrt_read_header(link.a.sent[0].data(), link.a.sent[0].size(), &syn));
    link.inject(link.a, header(0x31, 0, syn.connid, 0));
    EXPECT_EQ(link.a.errors, std::vector<uint32_t>{kZrtRefused});
    EXPECT_EQ(link.a.socket->state, kZrtReset);
  }
  {
    Quiet q;
    Link& link = q.link;
    // The peer's RESET carries the id it knows the connection by.
    link.inject(link.a, header(0x31, 0, static_cast<uint16_t>(link.b.socket->conn_id_send), 0));
    EXPECT_EQ(link.a.errors, std::vector<uint32_t>{kZrtResetByPeer});
  }
}

TEST(ZRTRules, AnUnreachableReportEndsTheConnectionItNames) {
  Link link;
  link.options.loss = 1;
  link.a.keep_sent = true;
  link.connect();
  sockaddr_storage ss;
  uint32_t len = link.b.addr.to_sockaddr(&ss);
  // A report for another address changes nothing.
  sockaddr_storage other;
  uint32_t other_len = link.a.addr.to_sockaddr(&other);
  EXPECT_EQ(zrt_process_icmp_error(link.a.ctx, link.a.sent[0].data(), link.a.sent[0].size(),
                                   reinterpret_cast<sockaddr*>(&other), other_len),
            0);
  EXPECT_TRUE(link.a.errors.empty());
  EXPECT_EQ(zrt_process_icmp_error(link.a.ctx, link.a.sent[0].data(), link.a.sent[0].size(),
                                   reinterpret_cast<sockaddr*>(&ss), len),
            1);
  EXPECT_EQ(link.a.errors, std::vector<uint32_t>{kZrtRefused});
}

TEST(ZRTRules, AClosedConnectionThatIsResetIsFreed) {
  // Closed while connecting, then reset by the peer: nothing above would
  // ever close it again, so it goes rather than waiting as reset.
  Link link;
  link.options.loss = 1;
  link.a.keep_sent = true;
  ZRTSocket* s = link.connect();
  ZrtHeader syn;
  ASSERT_TRUE(zrt_read_header(link.a.sent[0].data(), link.a.sent[0].size(), &syn));
  zrt_close(s);
  link.a.socket = nullptr;
  link.inject(link.a, header(0x31, 0, syn.connid, 0));
  link.advance_ms(1100);
  EXPECT_EQ(link.a.ctx->sockets.count(), 0u);
  EXPECT_TRUE(link.a.errors.empty());  // the closed socket's layer hears nothing
}
