// zRT contexts: creation, options, the socket table and the default clock.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "net/ZRTEngine.h"

namespace {

ZRTAddr addr(uint32_t ip, uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(ip);
  in.sin_port = htons(port);
  return ZRTAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&in), sizeof in);
}

uint64_t g_raw = 0;
uint64_t raw_clock() { return g_raw; }

}  // namespace

TEST(ZRTContext, ContextsAndOptions) {
  EXPECT_EQ(zrt_create_context(1), nullptr);
  EXPECT_EQ(zrt_create_context(3), nullptr);
  ZRTContext* ctx = zrt_create_context(kZrtApiVersion);
  ASSERT_NE(ctx, nullptr);
  ZRTSocket* s = zrt_create_socket(ctx);
  EXPECT_EQ(s->opt_sndbuf, 0x100000u);
  EXPECT_EQ(zrt_setsockopt(s, kZrtOptTargetDelay, 500000), 0);
  EXPECT_EQ(s->target_delay, 500000);
  EXPECT_EQ(zrt_setsockopt(s, 22, 1), -1);
  uint32_t ours, theirs, age;
  EXPECT_EQ(zrt_get_delays(s, &ours, &theirs, &age), -1);  // not connected yet
  zrt_close(s);                                            // never had an address: freed at once
  zrt_destroy_context(ctx);

  ZRT2Context* ctx2 = zrt2_create_context();
  EXPECT_EQ(zrt2_context_set_option(ctx2, kZrtOptReportDiagnostics, 1), 0);
  EXPECT_EQ(ctx2->log_switches, 8u);
  EXPECT_EQ(zrt2_context_set_option(ctx2, 22, 1), -1);
  EXPECT_EQ(zrt2_context_set_option(nullptr, kZrtOptSendBuffer, 1), -1);
  delete ctx2;
}

TEST(ZRTContext, SocketTableKeysAndRecords) {
  ZRTSocketTable t;
  ZRTSocket* tag[40];
  for (int i = 0; i < 40; i++) tag[i] = reinterpret_cast<ZRTSocket*>(0x1000 + i * 16);
  // The same address with two receive ids, and the same id from two ports.
  t.insert(addr(0x0A000001, 5000), 7, tag[0]);
  t.insert(addr(0x0A000001, 5000), 8, tag[1]);
  t.insert(addr(0x0A000001, 5001), 7, tag[2]);
  EXPECT_EQ(t.find(addr(0x0A000001, 5000), 7), tag[0]);
  EXPECT_EQ(t.find(addr(0x0A000001, 5000), 8), tag[1]);
  EXPECT_EQ(t.find(addr(0x0A000001, 5001), 7), tag[2]);
  EXPECT_EQ(t.find(addr(0x0A000002, 5000), 7), nullptr);
  // A freed record is used again.
  int32_t index = t.index_of(addr(0x0A000001, 5000), 8);
  EXPECT_EQ(t.remove(addr(0x0A000001, 5000), 8), tag[1]);
  EXPECT_EQ(t.find(addr(0x0A000001, 5000), 8), nullptr);
  t.insert(addr(0x0A000003, 1), 99, tag[3]);
  EXPECT_EQ(t.index_of(addr(0x0A000003, 1), 99), index);
  // The table grows past its first room, and keeps every record.
  EXPECT_EQ(t.capacity(), ZRTSocketTable::kFirstRoom);
  for (int i = 4; i < 40; i++) t.insert(addr(0x0B000000 + i, 9), i, tag[i]);
  EXPECT_GE(t.capacity(), 40u);
  EXPECT_EQ(t.count(), 39u);
  for (int i = 4; i < 40; i++) EXPECT_EQ(t.find(addr(0x0B000000 + i, 9), i), tag[i]);
  size_t seen = 0;
  t.for_each([&](ZRTSocket* s) {
    seen++;
    t.remove(addr(0x0A000003, 1), 99);  // removal during the walk is safe
    (void)s;
  });
  EXPECT_GE(seen, 38u);
}

TEST(ZRTContext, DefaultClockNeverGoesBackwards) {
  ZrtClock clock(raw_clock);
  g_raw = 5000000;
  EXPECT_EQ(clock.microseconds(), 0u);
  g_raw += 2500;
  EXPECT_EQ(clock.microseconds(), 2500u);
  g_raw -= 1000;  // the system reports an earlier time
  EXPECT_EQ(clock.microseconds(), 2500u);
  g_raw += 300;
  EXPECT_EQ(clock.microseconds(), 2800u);
  EXPECT_EQ(clock.milliseconds(), 2u);
}
