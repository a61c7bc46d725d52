// The network loop: tick callbacks in order under the lock, turn hooks on
// every turn after the turn callback (a hook that removes itself), the seconds
// catch-up with time moved by a FakeClock (the callbacks run on every second
// tick), the real thread woken by another thread's write, a wake from
// another thread that ends even the short wait, and the poller
// rebuilt by a reset with every live socket registered again.
#include "net/NetworkThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/Event.h"
#include "foundation/Thread.h"
#include "net/KickSocket.h"
#include "net/network.h"
#include "tests/net/net_support.h"

using nettest::Collect;
using nettest::Echo;
using nettest::Listener;
using nettest::run_until;

namespace {

std::string g_trace;

void record(void* context) {
  g_trace += static_cast<const char*>(context);
  g_trace += network_lock_held() ? "+" : "-";
}

void count(void* context) { ++*static_cast<int*>(context); }

}  // namespace

TEST(NetworkTickCallbacks, RunInOrderUnderTheNetworkLock) {
  char a[] = "a", b[] = "b";
  g_trace.clear();
  network_add_tick_callback(record, a);
  network_add_tick_callback(record, b);
  network_add_tick_callback(nullptr, a);  // ignored
  {
    NetworkLock lock;
    network_run_tick_callbacks();
  }
  EXPECT_EQ(g_trace, "a+b+");

  network_remove_tick_callback(record, a);
  g_trace.clear();
  {
    NetworkLock lock;
    network_run_tick_callbacks();
  }
  EXPECT_EQ(g_trace, "b+");
  network_remove_tick_callback(record, b);
  g_trace.clear();
  {
    NetworkLock lock;
    network_run_tick_callbacks();
  }
  EXPECT_EQ(g_trace, "");
}

TEST(NetworkLoop, TurnHooksRunEveryTurnAfterTheTurnCallback) {
  static std::string trace;
  trace.clear();
  NetworkTurnCallback saved = network_turn_callback();
  network_set_turn_callback([](bool, uint32_t) { trace += "T"; });
  // Each hook notes its name, whether the lock is held and the second tick;
  // "x" removes itself on its first run, so it runs once.
  NetworkTurnHook note = [](void* context, bool second, uint32_t) {
    const char* name = static_cast<const char*>(context);
    trace += name;
    trace += network_lock_held() ? "+" : "-";
    trace += second ? "s" : "";
  };
  static NetworkTurnHook self_removing = nullptr;
  self_removing = [](void* context, bool, uint32_t) {
    trace += "x";
    network_remove_turn_hook(self_removing, context);
  };
  char a[] = "a", b[] = "b";
  network_add_turn_hook(note, a);
  network_add_turn_hook(self_removing, nullptr);
  network_add_turn_hook(note, b);
  network_add_turn_hook(nullptr, a);  // ignored
  EXPECT_TRUE(network_has_turn_hook(note, b));

  FakeClock clock;
  NetworkLoopClock loop;
  network_loop_clock_start(&loop);
  network_loop_turn(&loop, 0);
  clock.advance_ms(1000);
  network_loop_turn(&loop, 0);
  EXPECT_EQ(trace,
            "Ta+xb+"
            "Ta+sb+s");
  EXPECT_FALSE(network_has_turn_hook(self_removing, nullptr));

  network_remove_turn_hook(note, a);
  network_remove_turn_hook(note, b);
  EXPECT_FALSE(network_has_turn_hook(note, b));
  trace.clear();
  network_loop_turn(&loop, 0);
  EXPECT_EQ(trace, "T");
  network_set_turn_callback(saved);
}

TEST(NetworkLoop, SecondsAreCaughtUpOnePerTurnWhileLessThanThreeBehind) {
  struct Case {
    int64_t late_ms;          // how far past the second mark the first turn is
    std::vector<bool> ticks;  // second ticks of three turns without more time
  };
  const Case cases[] = {
      {999, {false, false, false}},  {1000, {true, false, false}}, {2500, {true, true, false}},
      {2999, {true, true, false}},   {3000, {true, false, false}},  // the mark jumps to the present
      {10000, {true, false, false}},
  };
  FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.late_ms);
    int calls = 0;
    network_add_tick_callback(count, &calls);
    NetworkLoopClock loop;
    network_loop_clock_start(&loop);
    clock.advance_ms(c.late_ms);
    std::vector<bool> ticks;
    for (int turn = 0; turn < 3; turn++) {
      int before = calls;
      bool tick = network_loop_turn(&loop, 0);
      ticks.push_back(tick);
      // The callback ran exactly on the second ticks.
      EXPECT_EQ(calls - before, tick ? 1 : 0);
    }
    network_remove_tick_callback(count, &calls);
    EXPECT_EQ(ticks, c.ticks);
  }
}

TEST(NetworkLoop, TheThreadWakesForAWriteFromAnotherThread) {
  set_network_waker(network_wake_loop);  // as the start-up wiring does
  Listener listener([] { return new Echo; });
  ASSERT_TRUE(listener.open());
  const int64_t kicks_before = KickSocket::kick_count();

  Thread thread(network_stop_request);
  ASSERT_TRUE(network_start_thread(&thread));
  Collect* client = new Collect;
  {
    NetworkLock lock;
    client->connect(listener.address());
  }
  auto arrived = [&](const char* text) {
    for (int i = 0; i < 500; i++) {
      {
        NetworkLock lock;
        if (client->got == text) return true;
      }
      sleep_ms(10);  // real I/O on the network thread: nothing to fake here
    }
    return false;
  };
  // Let the loop settle into its long idle wait (a wake earlier in this
  // second keeps it short until the second is over), then write from
  // elsewhere.
  static std::atomic<int> turns{0};
  turns = 0;
  NetworkTickCallback count_turn = [](void*) { turns++; };
  network_add_tick_callback(count_turn, nullptr);
  for (int i = 0; i < 300 && !(turns.load() >= 2 && network_wait_ms() == 1000); i++) sleep_ms(10);
  network_remove_tick_callback(count_turn, nullptr);
  EXPECT_EQ(network_wait_ms(), 1000);
  std::thread writer([&] {
    NetworkLock lock;
    client->write("ping", 4);
    network_wake();
  });
  writer.join();
  EXPECT_TRUE(arrived("ping"));
  EXPECT_GE(KickSocket::kick_count() - kicks_before, 1);  // the wait was cut short by the wake-up socket

  network_join_thread(&thread);
  NetworkLock lock;
  delete client;
  // The thread's end forgot the sockets; the accepted one goes with the test.
  delete listener.last;
}

TEST(NetworkLoop, AWakeFromAnotherThreadEndsEvenTheShortWait) {
  set_network_waker(network_wake_loop);  // as the start-up wiring does
  network_init();
  NetworkLoopClock loop;
  network_loop_clock_start(&loop);
  network_loop_turn(&loop, 0);
  auto wake_from_elsewhere = [] {
    std::thread other([] { network_wake(); });
    other.join();
  };
  auto byte_waiting = [] {
    NetworkLock lock;
    return KickSocket::process_pending();
  };
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    // Already in its short wait: the wake still writes the wake-up byte.
    network_set_wait_ms(25);
    wake_from_elsewhere();
    EXPECT_TRUE(byte_waiting());
    // Once the loop has drained it, the next wake writes again.
    network_loop_turn(&loop, 0);
  }
}

TEST(NetworkLoop, AResetRebuildsThePollerAndEveryLiveSocketKeepsItsInterest) {
  Listener listener([] { return new Echo; });
  ASSERT_TRUE(listener.open());
  network_reset();
  // The listener was registered with the old poller only: it must still
  // accept, and the wake-up socket must still wake.
  Collect* client = new Collect;
  {
    NetworkLock lock;
    client->connect(listener.address());
    client->write("after reset", 11);
  }
  EXPECT_TRUE(run_until([&] { return client->got == "after reset"; }));
  EXPECT_EQ(listener.accepted, 1);
  NetworkLock lock;
  delete client;
}
