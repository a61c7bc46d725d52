// The network lock: recursive with an owner and a depth; only the owner
// counts as holding it, and a thread that does not hold it cannot unlock it.
#include "net/network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/qvlog.h"

TEST(NetworkLock, OwnerAndDepth) {
  network_lock_init();
  EXPECT_FALSE(network_lock_held());
  network_lock();
  network_lock();
  EXPECT_TRUE(network_lock_held());
  EXPECT_EQ(network_lock_depth(), 2);

  std::atomic<bool> held_elsewhere{true};
  uint64_t reports = assert_failed_count();
  std::thread([&] {
    held_elsewhere = network_lock_held();
    network_unlock();  // not the owner: reported, nothing released
  }).join();
  EXPECT_FALSE(held_elsewhere.load());
  EXPECT_EQ(assert_failed_count(), reports + 1);
  EXPECT_EQ(network_lock_depth(), 2);

  network_unlock();
  EXPECT_TRUE(network_lock_held());
  network_unlock();
  EXPECT_FALSE(network_lock_held());
  EXPECT_EQ(network_lock_depth(), 0);
}
