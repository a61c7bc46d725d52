// The network state's rebuild with recording hooks in place of the layers
// above: which steps each kind runs, and a change that arrives while a
// rebuild runs is applied after it, never inside it, without its caller
// waiting.
#include "net/NetworkState.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/qvlog.h"
#include "runtime/NetworkLock.h"

namespace {

std::vector<std::string> g_steps;
bool g_first = true;

void record_multicast(bool open) {
  EXPECT_TRUE(network_lock_held());
  g_steps.push_back(open ? "multicast open" : "multicast closed");
}
void record_settings() {
  EXPECT_FALSE(network_lock_held());
  g_steps.push_back("settings");
}
void record_core(void* context, NetworkKind kind) {
  EXPECT_FALSE(network_lock_held());
  EXPECT_EQ(context, &g_steps);
  g_steps.push_back(std::string("core ") + network_kind_name(kind));
}

class NetworkStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_steps.clear();
    g_first = true;
    NetworkChangeHooks hooks;
    hooks.reopen_multicast = record_multicast;
    hooks.apply_settings = record_settings;
    hooks.core_step = record_core;
    hooks.core_context = &g_steps;
    state()->SetHooks(hooks);
  }
  void TearDown() override {
    state()->SetHooks(NetworkChangeHooks());
    state()->SetKind(kNetworkWired);
  }
  static NetworkState* state() { return NetworkState::GetInstance(); }
};

TEST_F(NetworkStateTest, EachKindRunsItsSteps) {
  struct Case {
    NetworkKind kind;
    std::vector<std::string> steps;
    bool mobile;
  };
  const Case cases[] = {
      {kNetworkWired, {"multicast open", "settings", "core WIRED_NETWORK"}, false},
      {kNetworkWifi, {"multicast open", "settings", "core WIFI_NETWORK"}, false},
      // Multicast only on Wi-Fi or wired: a mobile network closes them.
      {kNetworkMobile, {"multicast closed", "settings", "core MOBILE_NETWORK"}, true},
      // Without a network the sockets and settings are left alone.
      {kNetworkNone, {"core NO_NETWORK"}, false},
      {kNetworkNone, {"core NO_NETWORK"}, false},
  };
  for (const Case& c : cases) {
    g_steps.clear();
    const uint64_t before = state()->rebuild_count();
    state()->SetNetworkType(c.kind);
    EXPECT_EQ(g_steps, c.steps) << network_kind_name(c.kind);
    EXPECT_EQ(state()->GetKind(), c.kind);
    EXPECT_EQ(state()->IsMobile(), c.mobile);
    EXPECT_EQ(state()->rebuild_count(), before + 1);
  }
}

TEST_F(NetworkStateTest, AChangeDuringARebuildFollowsIt) {
  // The first core step hears of two more changes from another thread; that
  // thread must not wait for the rebuild, and only the latest is applied.
  NetworkChangeHooks hooks = state()->hooks();
  hooks.core_step = [](void* context, NetworkKind kind) {
    record_core(context, kind);
    if (!g_first) return;
    g_first = false;
    std::thread other([] {
      NetworkState::GetInstance()->SetNetworkType(kNetworkMobile);
      NetworkState::GetInstance()->SetNetworkType(kNetworkNone);
    });
    other.join();
    EXPECT_EQ(g_steps.size(), 3u) << "nothing applied inside the running rebuild";
    EXPECT_EQ(NetworkState::GetInstance()->GetKind(), kNetworkWired);
  };
  state()->SetHooks(hooks);
  state()->SetNetworkType(kNetworkWired);
  EXPECT_EQ(g_steps, (std::vector<std::string>{"multicast open", "settings", "core WIRED_NETWORK", "core NO_NETWORK"}));
  EXPECT_EQ(state()->GetKind(), kNetworkNone);
}

TEST_F(NetworkStateTest, EnteredWithTheNetworkLockHeldIsReported) {
  state()->SetHooks(NetworkChangeHooks());
  const uint64_t before = assert_failed_count();
  {
    NetworkLock lock;
    state()->SetNetworkType(kNetworkNone);
  }
  EXPECT_EQ(assert_failed_count(), before + 1);
  state()->SetNetworkType(kNetworkWired);
  EXPECT_EQ(assert_failed_count(), before + 1);
}

TEST_F(NetworkStateTest, OnceRebuildsEndAChangeIsOnlyStored) {
  // In a child: the end is for the rest of the process. The child is a new
  // run of this program, not a bare fork: a fork taken while another thread
  // held the sanitizer's allocator lock hung in the child's leak check at
  // exit.
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  EXPECT_EXIT(
      {
        state()->EndRebuilds();
        state()->SetNetworkType(kNetworkNone);
        _exit(g_steps.empty() && state()->GetKind() == kNetworkNone ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NetworkKindName, NamesAndUnknown) {
  EXPECT_STREQ(network_kind_name(0), "NO_NETWORK");
  EXPECT_STREQ(network_kind_name(1), "MOBILE_NETWORK");
  EXPECT_STREQ(network_kind_name(2), "WIFI_NETWORK");
  EXPECT_STREQ(network_kind_name(3), "WIRED_NETWORK");
  EXPECT_STREQ(network_kind_name(4), "UNKNOWN");
  EXPECT_STREQ(network_kind_name(-1), "UNKNOWN");
}

}  // namespace
