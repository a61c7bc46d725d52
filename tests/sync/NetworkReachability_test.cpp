// The address watcher in a network namespace of its own (tests/tools/
// netns_run --veth: loopback and "qvdev0" at 10.77.0.2/24), with recording
// hooks in place of the core: the first run leaves a present network alone
// and sets a missing one again; removing the last address gives no network;
// adding it back (several notices) gives one wired rebuild; a link change
// that changes no address gives none; a wake from sleep (an injected gap
// between the clocks) gives one wired rebuild; the thread stops when asked.
#include "sync/NetworkReachability.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Clock.h"
#include "net/NetworkKind.h"
#include "net/NetworkState.h"
#include "sync/WakeCheck.h"
#include "tests/common/interface_address.h"
#include "tests/common/netns.h"

namespace {

std::vector<NetworkKind> g_applied;
std::mutex g_applied_mutex;

void record(void*, NetworkKind kind) {
  std::lock_guard<std::mutex> g(g_applied_mutex);
  g_applied.push_back(kind);
}

using netns_iface::set_address;
using netns_iface::set_mtu;

constexpr uint32_t kDevice = 0x0A4D0002;  // 10.77.0.2
constexpr uint32_t kMask = 0xFFFFFF00;

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    g_applied.clear();
    NetworkChangeHooks hooks;
    hooks.core_step = record;
    NetworkState::GetInstance()->SetHooks(hooks);
  }
  void TearDown() override {
    watcher.Stop();
    NetworkState::GetInstance()->SetHooks(NetworkChangeHooks());
    set_address("qvdev0", kDevice, kMask);
  }
  std::vector<NetworkKind> Applied() {
    std::lock_guard<std::mutex> g(g_applied_mutex);
    return g_applied;
  }
  // Waits (real time: the system's notices) until `count` kinds were
  // applied, then a while longer, so that a second rebuild of one burst
  // would show.
  std::vector<NetworkKind> AppliedAfter(size_t count) {
    for (int i = 0; i < 3000 && Applied().size() < count; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return Applied();
  }
  // Waits until the watcher has handled `count` steps (first run included).
  bool Handled(uint64_t count) {
    for (int i = 0; i < 3000 && watcher.handled() < count; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return watcher.handled() >= count;
  }

  NetworkReachability watcher;
};

TEST(NetworkReachability, InANetworkNamespace) {
  int code = rerun_in_namespace({"--veth"}, "Watcher.*");
  if (code == 77)
    GTEST_SKIP() << "no network namespace with a veth pair could be made here (it needs root and "
                    "network namespaces); the address watcher cases did not run";
  EXPECT_EQ(code, 0) << "the address watcher cases failed inside the namespace (see above)";
}

TEST_F(Watcher, DISABLED_AddressesComeAndGo) {
  NetworkState::GetInstance()->SetKind(current_network_kind());
  ASSERT_EQ(NetworkState::GetInstance()->GetKind(), kNetworkWired);
  ASSERT_TRUE(watcher.Start());
  ASSERT_TRUE(Handled(1));
  EXPECT_TRUE(Applied().empty()) << "with an address the first run changes nothing";

  // A new MTU is a link notice that changes no address.
  ASSERT_TRUE(set_mtu("qvdev0", 1400));
  ASSERT_TRUE(Handled(2));
  EXPECT_TRUE(AppliedAfter(0).empty());

  ASSERT_TRUE(set_address("qvdev0", 0, 0));
  EXPECT_EQ(AppliedAfter(1), std::vector<NetworkKind>{kNetworkNone}) << "the last address went";
  EXPECT_EQ(NetworkState::GetInstance()->GetKind(), kNetworkNone);

  // Two addresses shortly one after the other (with their netmasks):
  // several notices that each change the interfaces, one rebuild.
  ASSERT_TRUE(set_address("qvdev0", kDevice, kMask));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(set_address("qvdev0:1", kDevice + 1, kMask));
  EXPECT_EQ(AppliedAfter(2), (std::vector<NetworkKind>{kNetworkNone, kNetworkWired}));
  EXPECT_EQ(NetworkState::GetInstance()->GetKind(), kNetworkWired);

  watcher.Stop();
  EXPECT_FALSE(watcher.running());
}

TEST_F(Watcher, DISABLED_WithoutAnAddressTheFirstRunSetsNoNetworkAgain) {
  ASSERT_TRUE(set_address("qvdev0", 0, 0));
  NetworkState::GetInstance()->SetKind(current_network_kind());
  ASSERT_EQ(NetworkState::GetInstance()->GetKind(), kNetworkNone);
  ASSERT_TRUE(watcher.Start());
  EXPECT_EQ(AppliedAfter(1), std::vector<NetworkKind>{kNetworkNone});
}

TEST_F(Watcher, DISABLED_AWakeFromSleepRebuildsOnce) {
  FakeClock clock;
  ASSERT_TRUE(watcher.Start());
  ASSERT_TRUE(Handled(1));
  clock.advance_seconds(5);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(Applied().empty()) << "time passing is no wake";
  clock.suspend_seconds(600);
  EXPECT_EQ(AppliedAfter(1), std::vector<NetworkKind>{kNetworkWired});
  watcher.Stop();
}

TEST_F(Watcher, DISABLED_AWakeWithoutAnAddressKeepsNoNetwork) {
  FakeClock clock;
  ASSERT_TRUE(set_address("qvdev0", 0, 0));
  ASSERT_TRUE(watcher.Start());
  EXPECT_EQ(AppliedAfter(1), std::vector<NetworkKind>{kNetworkNone});
  clock.suspend_seconds(600);
  EXPECT_EQ(AppliedAfter(2), (std::vector<NetworkKind>{kNetworkNone, kNetworkNone}));
  watcher.Stop();
}

TEST(WakeCheck, OnlyAGapBetweenTheClocksIsAWake) {
  FakeClock clock;
  WakeCheck check;
  clock.advance_seconds(30);
  EXPECT_FALSE(check.Woke()) << "ordinary time passing";
  clock.suspend_seconds(1);
  EXPECT_FALSE(check.Woke()) << "below the threshold";
  clock.suspend_seconds(600);
  EXPECT_TRUE(check.Woke());
  EXPECT_FALSE(check.Woke()) << "once per wake";
}

}  // namespace
