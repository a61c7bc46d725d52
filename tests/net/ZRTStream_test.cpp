// zRT streams between two contexts over the in-memory link: whole streams
// through loss, reordering and duplication, a sender that fills its window,
// and the ends of a connection.
#include <gtest/gtest.h>

#include "net/ZRTEngine.h"
#include "zrt_link_support.h"

using zrttest::Link;
using zrttest::LinkOptions;
using zrttest::pattern;

namespace {

bool connect_both(Link& link) {
  // The accepting side counts as connected with the first data.
  link.connect();
  return link.run_until([&] { return link.a.connected() && link.b.socket; }, 5000);
}

}  // namespace

TEST(ZRTStream, ArrivesInOrderAndIntactThroughALossyLink) {
  struct Case {
    const char* what;
    LinkOptions options;
    size_t bytes;
  };
  LinkOptions lossy;
  lossy.loss = 0.02;
  lossy.reorder = 0.05;
  lossy.duplicate = 0.01;
  lossy.seed = 7;
  LinkOptions clean;
  const Case cases[] = {
      {"20 MiB with 2% loss, reordering and duplicates", lossy, 20u << 20},
      {"a clean link", clean, 1u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Link link(c.options);
    ASSERT_TRUE(connect_both(link));
    link.a.to_send = pattern(c.bytes, 3);
    link.a.pump();
    ASSERT_TRUE(link.run_until([&] { return link.b.received.size() >= c.bytes; }, 600000))
        << link.b.received.size() << " of " << c.bytes;
    EXPECT_TRUE(link.b.received == link.a.to_send);
    EXPECT_TRUE(link.a.errors.empty());
    EXPECT_TRUE(link.b.errors.empty());
  }
}

TEST(ZRTStream, ASenderBeyondTheWindowBecomesFullThenWritableAgain) {
  Link link;
  ASSERT_TRUE(connect_both(link));
  // The receiver holds what arrives: its window closes at its buffer.
  link.b.hold_reads = true;
  zrt_setsockopt(link.b.socket, kZrtOptReceiveBuffer, 200000);
  link.b.drain();
  link.a.to_send = pattern(1u << 20, 5);
  link.a.pump();
  ASSERT_TRUE(link.run_until([&] { return link.a.socket->state == kZrtConnectedFull; }, 20000));
  EXPECT_LT(link.a.sent_offset, link.a.to_send.size());
  link.advance_ms(3000);
  EXPECT_LE(link.b.received.size(), 200000u + 1402);
  EXPECT_EQ(link.a.socket->state, kZrtConnectedFull);
  // Reading opens the window: the sender is told it may write again.
  link.b.drain();
  ASSERT_TRUE(link.run_until(
      [&] {
        for (uint32_t s : link.a.states)
          if (s == kZrtStateWritable) return true;
        return false;
      },
      5000));
  link.b.hold_reads = false;
  link.b.drain();
  ASSERT_TRUE(link.run_until([&] { return link.b.received.size() == link.a.to_send.size(); }, 60000));
  EXPECT_TRUE(link.b.received == link.a.to_send);
}

TEST(ZRTStream, CloseEndsTheStreamOnBothSides) {
  Link link;
  ASSERT_TRUE(connect_both(link));
  link.a.to_send = pattern(100000, 9);
  link.a.pump();
  ASSERT_TRUE(link.run_until([&] { return link.b.received.size() == 100000; }, 10000));
  ZRTSocket* a = link.a.socket;
  zrt_close(a);
  link.a.socket = nullptr;
  ASSERT_TRUE(link.run_until([&] { return !link.b.states.empty() && link.b.states.back() == kZrtStateEof; }, 5000));
  zrt_close(link.b.socket);
  link.b.socket = nullptr;
  link.advance_ms(2000);
  EXPECT_EQ(link.a.ctx->sockets.count(), 0u);
  EXPECT_EQ(link.b.ctx->sockets.count(), 0u);
}
