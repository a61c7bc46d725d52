// zRT2 streams between two contexts over the in-memory link: whole streams
// through loss, reordering and duplication (with a small receive buffer
// too), late copies of delivered packets, packets far ahead of the stream,
// a sender that makes the receiver hold data behind a gap, acknowledgements
// on a connection past 2^32 packets, and vector writes.
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <algorithm>

#include "net/ZRT2Engine.h"
#include "zrt2_link_support.h"

using zrt2test::Link;
using zrt2test::LinkOptions;
using zrt2test::pattern;

namespace {

// A DATA packet of a's connection as a sender that ignores the rules would
// make it.
std::vector<uint8_t> data_packet(Link& link, uint32_t seq, size_t payload) {
  std::vector<uint8_t> d(kZrt2HeaderSize + payload, 'x');
  Zrt2Header h;
  h.type = kZrt2Data;
  h.connid = static_cast<uint16_t>(link.a.socket->conn_id_send);
  h.seq_nr = seq;
  h.ack_nr = link.a.socket->announced_nr;
  zrt2_write_header(d.data(), h);
  return d;
}

}  // namespace

TEST(ZRT2Stream, ArrivesInOrderAndIntactThroughALossyLink) {
  struct Case {
    const char* what;
    LinkOptions options;
    size_t bytes;
    size_t receive_buffer;  // 0: the context's
  };
  LinkOptions lossy;
  lossy.loss = 0.05;
  lossy.reorder = 0.05;
  lossy.duplicate = 0.02;
  lossy.seed = 7;
  const Case cases[] = {
      {"50 MiB with 5% loss, reordering and duplicates", lossy, 50u << 20, 0},
      {"a clean link", LinkOptions(), 1u << 20, 0},
      {"4 MiB with 5% loss into a 256 KiB receive buffer", lossy, 4u << 20, 256u << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Link link(c.options);
    if (c.receive_buffer) zrt2_context_set_option(link.b.ctx, kZrtOptReceiveBuffer, c.receive_buffer);
    ASSERT_TRUE(link.connect_both());
    link.a.to_send = pattern(c.bytes, 3);
    link.a.pump();
    size_t most_held = 0;
    ASSERT_TRUE(link.run_until(
        [&] {
          most_held = std::max(most_held, link.b.socket->reorder.bytes());
          return link.b.received.size() >= c.bytes;
        },
        3600000))
        << link.b.received.size() << " of " << c.bytes;
    EXPECT_TRUE(link.b.received == link.a.to_send);
    EXPECT_LE(most_held, link.b.socket->opt_rcvbuf);
    EXPECT_TRUE(link.a.errors.empty());
    EXPECT_TRUE(link.b.errors.empty());
    // Late copies of delivered packets are counted and not kept.
    link.advance_ms(3000);
    EXPECT_TRUE(link.b.socket->reorder.empty()) << link.b.socket->reorder.count();
    EXPECT_GE(link.a.socket->rate.rate, kZrt2MinRate);
    EXPECT_LE(link.a.socket->rate.rate, kZrt2MaxRate);
  }
}

TEST(ZRT2Stream, PacketsFarAheadAreAcknowledgedAndNotKept) {
  Link link;
  ASSERT_TRUE(link.connect_both());
  ZRT2Socket* b = link.b.socket;
  link.b.keep_sent = true;
  auto data = [&](uint32_t seq) { return data_packet(link, seq, 4); };
  const uint32_t in_order = b->ack_nr;
  // A flood beyond what one report can describe, then a few just within.
  for (uint32_t i = 0; i < 20000; i++) EXPECT_EQ(link.inject(link.b, data(in_order + 65536 + i * 7)), 1);
  EXPECT_TRUE(b->reorder.empty());
  EXPECT_FALSE(link.b.sent.empty()) << "far-ahead packets are acknowledged";
  EXPECT_EQ(link.inject(link.b, data(in_order + 65535)), 1);
  EXPECT_EQ(link.inject(link.b, data(in_order + 2)), 1);
  EXPECT_EQ(b->reorder.count(), 2u);
}

TEST(ZRT2Stream, AcknowledgementsAreTakenPastTwoToTheThirtyTwoPacketsOnOneConnection) {
  Link link;
  ASSERT_TRUE(link.connect_both());
  ZRT2Socket* a = link.a.socket;
  ZRT2Socket* b = link.b.socket;
  // As a connection that has sent all but 300 numbers of the space: its
  // next packets take numbers it sent long ago.
  const uint32_t before_the_wrap = a->seq_nr + 100;
  a->ack_floor = a->seq_nr + 299;
  const size_t bytes = 1u << 20;  // about 750 packets
  link.a.to_send = pattern(bytes, 5);
  link.a.pump();
  ASSERT_TRUE(link.run_until([&] { return link.b.received.size() >= bytes; }, 600000))
      << link.b.received.size() << " of " << bytes;
  EXPECT_TRUE(link.b.received == link.a.to_send);
  ASSERT_TRUE(link.run_until([&] { return a->in_flight.empty(); }, 60000));
  // A late packet of the far end's acknowledges a number sent before the
  // wrap, as it honestly may: its data is taken.
  std::vector<uint8_t> late(kZrt2HeaderSize + 4, 'L');
  Zrt2Header h;
  h.type = kZrt2Data;
  h.connid = static_cast<uint16_t>(b->conn_id_send);
  h.seq_nr = b->seq_nr;
  h.ack_nr = before_the_wrap;
  zrt2_write_header(late.data(), h);
  EXPECT_EQ(link.inject(link.a, late), 1);
  EXPECT_EQ(link.a.received, "LLLL");
  EXPECT_TRUE(link.a.errors.empty());
  // The range moved with what was acknowledged and stays narrow: numbers
  // not yet sent, and those far behind, pass for no one.
  EXPECT_FALSE(zrt2_ack_in_range(a, a->seq_nr));
  EXPECT_FALSE(zrt2_ack_in_range(a, a->last_ack_processed - (uint32_t{1} << 24)));
}

TEST(ZRT2Stream, WhatWaitsBehindAGapStaysWithinTheReceiveBuffer) {
  // A sender leaves out the next packet and sends twice the receive buffer
  // in large packets after it.
  Link link;
  ASSERT_TRUE(link.connect_both());
  ZRT2Socket* b = link.b.socket;
  const size_t payload = 8000;
  const uint32_t gap = b->ack_nr + 1;
  const uint32_t packets = static_cast<uint32_t>(2 * b->opt_rcvbuf / payload);
  for (uint32_t i = 1; i <= packets; i++) ASSERT_EQ(link.inject(link.b, data_packet(link, gap + i, payload)), 1);
  EXPECT_LE(b->reorder.bytes(), b->opt_rcvbuf);
  EXPECT_GT(b->reorder.bytes(), b->opt_rcvbuf - payload - 2 * ZrtReorderBuffer::kRecordCharge);
  // What was dropped is reported missing beside the gap: the sender sends
  // it again.
  link.b.keep_sent = true;
  link.advance_ms(1000);
  Zrt2Report last;
  for (const std::vector<uint8_t>& d : link.b.sent) {
    Zrt2Header h;
    size_t needed = 0;
    if (zrt2_read_header(d.data(), d.size(), &h) && (h.flags & kZrt2ExtendedAck)) {
      ASSERT_TRUE(zrt2_read_report(d.data(), d.size(), &last, &needed));
    }
  }
  // As many as one datagram holds; the report covers the numbers up to the
  // first missing one it could not list.
  const uint32_t held = static_cast<uint32_t>(b->reorder.count());
  const uint32_t missing = 1 + packets - held;
  const uint32_t listed = std::min(missing, zrt2_report_capacity(b));
  ASSERT_LT(listed, missing);
  EXPECT_EQ(last.count, listed);
  EXPECT_EQ(last.processed, gap + held + listed - 1);
  EXPECT_TRUE(link.b.received.empty());
}

TEST(ZRT2Stream, TheReceiverBoundsTheSizeAndPaceOfItsReportsWhateverThePeerClaims) {
  // A peer claims a round trip of a microsecond with its probes, then sends
  // an empty packet every 100 microseconds, each further ahead of the
  // stream: every report could list thousands of missing numbers, and one
  // could follow each packet.
  Link link;
  ASSERT_TRUE(link.connect_both());
  ZRT2Socket* b = link.b.socket;
  ZRT2Socket* a = link.a.socket;
  for (int i = 0; i < 100; i++) {
    std::vector<uint8_t> probe(kZrt2ProbeRequestSize, 0);
    Zrt2Header h;
    h.type = kZrt2State;
    h.flags = kZrt2ProbeRequest;
    h.connid = static_cast<uint16_t>(a->conn_id_send);
    h.seq_nr = a->seq_nr;
    h.ack_nr = a->announced_nr;
    zrt2_write_header(probe.data(), h);
    probe[15] = 1;
    ASSERT_EQ(link.inject(link.b, probe), 1);
  }
  ASSERT_LE(b->avg_rtt, 10u);
  link.b.keep_sent = true;
  const uint32_t next = b->ack_nr + 1;
  const uint64_t start = link.now_us;
  const uint32_t packets = 2000;
  for (uint32_t i = 1; i <= packets; i++) {
    link.now_us += 100;
    ASSERT_EQ(link.inject(link.b, data_packet(link, next + 30 * i, 0)), 1);
  }
  const uint64_t elapsed = link.now_us - start;
  size_t reports = 0, largest = 0;
  for (const std::vector<uint8_t>& d : link.b.sent) {
    Zrt2Header h;
    if (!zrt2_read_header(d.data(), d.size(), &h) || !(h.flags & kZrt2ExtendedAck)) continue;
    reports++;
    largest = std::max(largest, d.size());
  }
  // Each fits a datagram of the path; one per 256 packets received, else
  // one per floor at the most.
  EXPECT_LE(largest, b->mtu.size());
  EXPECT_LE(reports, elapsed / kZrt2MinReportGapUs + packets / kZrt2AckEvery + 1);
  EXPECT_GT(reports, 0u);
}

TEST(ZRT2Stream, AVectorWriteTakesItsBuffersInOrder) {
  Link link;
  ASSERT_TRUE(link.connect_both());
  const std::string first = "head ", middle = pattern(5000, 4), last = " tail";
  struct iovec three[] = {{const_cast<char*>(first.data()), first.size()},
                          {const_cast<char*>(middle.data()), middle.size()},
                          {const_cast<char*>(last.data()), last.size()}};
  EXPECT_EQ(zrt2_writev(link.a.socket, three, 3), static_cast<int64_t>(first.size() + middle.size() + last.size()));
  // One vector write takes at most 1024 buffers.
  std::vector<struct iovec> ones(1100, {const_cast<char*>("1"), 1});
  EXPECT_EQ(zrt2_writev(link.a.socket, ones.data(), ones.size()), static_cast<int64_t>(kZrtMaxWriteBuffers));
  const std::string all = first + middle + last + std::string(kZrtMaxWriteBuffers, '1');
  ASSERT_TRUE(link.run_until([&] { return link.b.received.size() >= all.size(); }, 10000));
  EXPECT_EQ(link.b.received, all);
  EXPECT_EQ(zrt2_writev(nullptr, three, 3), -1);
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
