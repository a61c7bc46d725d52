// The network lock: recursive with an owner and a depth; only the owner
// counts as holding it, and a thread that does not hold it cannot unlock it.
// The wake-up reaches the network layer only once it is installed.
#include "runtime/NetworkLock.h"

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

TEST(NetworkLock, WakeGoesToTheInstalledWakeUpOnly) {
  static int woken = 0;
  static bool forced = false;
  woken = 0;
  network_wake(true);  // nothing installed: nothing happens
  set_network_waker([](bool force) {
    woken++;
    forced = force;
  });
  network_wake();
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(forced);
  network_wake(true);
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(forced);
  set_network_waker(nullptr);
  network_wake();
  EXPECT_EQ(woken, 2);
}
