// Tests of the memory pools: limits, accounting and the resumption of
// waiting connections.
#include "foundation/MemoryPool.h"

#include <gtest/gtest.h>

#include "foundation/qvlog.h"

namespace {

constexpr uint64_t MiB = 1 << 20;

TEST(MemoryPool, LimitsAreClamped) {
  struct Case {
    uint64_t asked;
    uint64_t limit;
  };
  const Case cases[] = {{0, MiB}, {MiB - 1, MiB}, {5 * MiB, 5 * MiB}, {128 * MiB, 128 * MiB}, {200 * MiB, 128 * MiB}};
  for (const Case& c : cases) {
    MemoryPool pool(c.asked);
    EXPECT_EQ(pool.Limit(), c.limit);
    MemoryPool other(MiB);
    EXPECT_TRUE(other.SetLimit(c.asked));
    EXPECT_EQ(other.Limit(), c.limit);
  }
}

TEST(MemoryPool, AllocationsStayWithinTheLimit) {
  MemoryPool pool(MiB);
  void* big = pool.Alloc(MiB - 100);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(pool.Alloc(101), nullptr);
  void* small = pool.Alloc(100);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(pool.FreeSpace(), 0u);
  EXPECT_TRUE(pool.Owns(small));

  // A block the pool never handed out changes nothing (it is still released).
  MemoryPool other(MiB);
  void* foreign = other.Alloc(64);
  pool.Free(foreign);
  EXPECT_EQ(pool.Used(), MiB);
  pool.Free(big);
  pool.Free(small);
  EXPECT_EQ(pool.Used(), 0u);
  EXPECT_FALSE(pool.Owns(small));
}

class Waiter : public PoolWaiter {
 public:
  bool waiting = true;
  int resumed = 0;
  bool IsWaitingForPoolRoom() const override { return waiting; }
  void ResumeAfterPoolRoom() override {
    waiting = false;
    resumed++;
  }
};

TEST(MemoryPool, WaitersResumeAboveThirtyTwoKilobytesOfRoom) {
  MemoryPool pool(MiB);
  void* most = pool.Alloc(MiB - 0x8000 - 1);
  void* one = pool.Alloc(1);
  void* a = pool.Alloc(100);
  void* b = pool.Alloc(100);
  ASSERT_TRUE(most && one && a && b);
  Waiter first, second, not_waiting, gone;
  not_waiting.waiting = false;
  EXPECT_TRUE(pool.Track(&first));
  EXPECT_FALSE(pool.Track(&first));
  pool.Track(&second);
  pool.Track(&not_waiting);
  pool.Track(&gone);
  pool.Untrack(&gone);

  pool.Free(a);
  pool.Free(b);  // exactly 32 KiB of room: no one is resumed
  EXPECT_EQ(pool.FreeSpace(), 0x8000u);
  EXPECT_EQ(first.resumed + second.resumed + not_waiting.resumed, 0);
  pool.Free(one);  // one byte more: every tracked waiter that still waits
  EXPECT_EQ(first.resumed, 1);
  EXPECT_EQ(second.resumed, 1);
  EXPECT_EQ(not_waiting.resumed, 0);
  EXPECT_EQ(gone.resumed, 0);
  pool.Free(most);
  EXPECT_EQ(first.resumed, 1);  // resumed waiters no longer wait
}

TEST(SyncMemoryPool, PairReleasesToTheOwningPool) {
  SyncMemoryPool& pair = SyncMemoryPool::Instance();
  EXPECT_EQ(pair.GetSendPool().Limit(), 128 * MiB);
  EXPECT_EQ(pair.GetRecvPool().Limit(), 128 * MiB);
  void* s = pair.GetSendPool().Alloc(1000);
  void* r = pair.GetRecvPool().Alloc(2000);
  uint64_t send_used = pair.GetSendPool().Used();
  SyncMemoryPool::Release(r);
  EXPECT_EQ(pair.GetSendPool().Used(), send_used);
  EXPECT_FALSE(pair.GetRecvPool().Owns(r));
  SyncMemoryPool::Release(s);
  EXPECT_FALSE(pair.GetSendPool().Owns(s));

  uint64_t asserts = assert_failed_count();
  int on_stack = 0;
  SyncMemoryPool::Release(&on_stack);  // no pool's block: reported, not freed
  EXPECT_EQ(assert_failed_count(), asserts + 1);
}

}  // namespace
