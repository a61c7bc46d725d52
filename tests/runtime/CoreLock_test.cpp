// The core lock: recursion through nested guards, misuse of one guard, the
// owner check from other threads, and the lock order against the network lock.
#include "runtime/CoreLock.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/qvlog.h"
#include "runtime/NetworkLock.h"

TEST(CoreLock, NestedGuardsAndMisuseOfOneGuard) {
  EXPECT_FALSE(CoreLock::IsOwnedByCurrentThread());
  {
    CoreLock outer;
    CoreLock inner;
    EXPECT_EQ(CoreLock::Depth(), 2);

    uint64_t reports = assert_failed_count();
    inner.Lock();  // already held through this guard
    EXPECT_EQ(assert_failed_count(), reports + 1);
    EXPECT_EQ(CoreLock::Depth(), 2);

    inner.Unlock();
    inner.Unlock();  // no longer held
    EXPECT_EQ(assert_failed_count(), reports + 2);
    EXPECT_EQ(CoreLock::Depth(), 1);
    EXPECT_TRUE(CoreLock::IsOwnedByCurrentThread());
  }
  EXPECT_FALSE(CoreLock::IsOwnedByCurrentThread());

  CoreLock later(CoreLock::Deferred{});
  EXPECT_FALSE(later.IsHeld());
  later.Lock();
  EXPECT_TRUE(CoreLock::IsOwnedByCurrentThread());
}

TEST(CoreLock, AnotherThreadDoesNotOwnItWhileThisOneHoldsIt) {
  CoreLock lock;
  bool owned_elsewhere = true;
  std::thread([&] { owned_elsewhere = CoreLock::IsOwnedByCurrentThread(); }).join();
  EXPECT_FALSE(owned_elsewhere);
  EXPECT_TRUE(CoreLock::IsOwnedByCurrentThread());
}

TEST(CoreLock, TakingItUnderTheNetworkLockBreaksTheLockOrder) {
  uint64_t reports = assert_failed_count();
  {
    CoreLock core;
    NetworkLock net;
    CoreLock again;  // re-entering a held core lock is in order
  }
  EXPECT_EQ(assert_failed_count(), reports);
  {
    NetworkLock net;
    CoreLock core;
  }
  EXPECT_EQ(assert_failed_count(), reports + 1);
}
