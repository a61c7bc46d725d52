// Thread messages that hold a socket: web and API requests give their socket
// holds back whether they run or not.
#include "net/SocketThreadMessages.h"

#include <gtest/gtest.h>

#include "net/network.h"
#include "runtime/CoreLock.h"
#include "runtime/CoreThreadMessages.h"

namespace {

int g_flushes = 0;
int g_api_requests = 0;

struct TargetsGuard {
  SyncMessageTargets saved = sync_message_targets();
  ~TargetsGuard() { sync_message_targets() = saved; }
};

}  // namespace

TEST(WebAndApiMessages, HoldsAreGivenBackWhetherTheyRunOrNot) {
  TargetsGuard guard;
  g_flushes = 0;
  g_api_requests = 0;
  sync_message_targets().flush_webcache_events = [] { g_flushes++; };
  sync_message_targets().process_api_request = [](TcpSocket*) { g_api_requests++; };
  TcpSocket connection;
  auto count = [&] {
    NetworkLock lock;
    return connection.hold_count();
  };
  CoreLock core;

  { SyncProcessWebuiActionMessage dropped(&connection); }
  EXPECT_EQ(count(), 0);

  {
    SyncProcessApiActionMessage ran(&connection);
    EXPECT_EQ(count(), 1);
    ran.Execute();
    EXPECT_EQ(count(), 0);
  }
  EXPECT_EQ(g_api_requests, 1);
  EXPECT_EQ(g_flushes, 0);

  // Dropped unexecuted, an API request still flushes the web interface's
  // pending events before it lets the connection go.
  { SyncProcessApiActionMessage dropped(&connection); }
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(g_api_requests, 1);
  EXPECT_EQ(g_flushes, 1);
}

