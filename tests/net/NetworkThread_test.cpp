// The network thread's tick callbacks: the work the layers above register
// runs once per tick, in registration order, under the network lock, and a
// removed registration no longer runs.
#include "net/NetworkThread.h"

#include <gtest/gtest.h>

#include <string>

#include "net/network.h"

namespace {

std::string g_trace;

void record(void* context) {
  g_trace += static_cast<const char*>(context);
  g_trace += network_lock_held() ? "+" : "-";
}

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
