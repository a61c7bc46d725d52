// Thread messages that hold a socket: what a request channel's user receives
// for each kind of body and event, and socket holds given back whether a
// message runs or not.
#include "net/SocketThreadMessages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/CoreThreadMessages.h"
#include "net/SyncTcpReq.h"
#include "net/network.h"
#include "tests/common/log_capture.h"

namespace {

struct RecordingUser : SyncTcpReqCallback {
  std::vector<std::string> calls;
  void OnRequest(SyncTcpReq*, BencEntity& message) override {
    char* json = message.to_json();
    calls.push_back(std::string("request ") + json);
    free(json);
  }
  void OnConnected(SyncTcpReq*) override { calls.push_back("connected"); }
  void OnError(SyncTcpReq*, int32_t code) override {
    calls.push_back("error " + std::to_string(code));
  }
};

int32_t holds(SyncTcpReq& r) {
  NetworkLock lock;
  return r.hold_count();
}

}  // namespace

TEST(SyncConnThreadMessage, WhatTheUserReceives) {
  struct Case {
    const char* name;
    const char* body;  // null: an event
    int32_t code;
    const char* expect;  // null: nothing reaches the user
  } cases[] = {
      {"empty body", "", 0, "request {  }"},
      {"dictionary", "d1:ai1ee", 0, "request { \"a\": 1 }"},
      {"list", "li1ee", 0, nullptr},
      {"integer", "i5e", 0, nullptr},
      {"bad encoding", "d1:a", 0, nullptr},
      {"connected", nullptr, 0, "connected"},
      {"error", nullptr, 61, "error 61"},
  };
  CoreLock core;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto user = std::make_shared<RecordingUser>();
    SyncTcpReq request;
    request.SetCallback(user);
    request.SetRemoteAddr(SockAddr::from_ip4(0x7F000001, 3000));
    {
      SyncConnThreadMessage m = c.body ? SyncConnThreadMessage(&request, c.body, strlen(c.body))
                                       : SyncConnThreadMessage(&request, c.code);
      EXPECT_EQ(holds(request), 1);
      m.Execute();
      EXPECT_EQ(holds(request), 0);
    }
    EXPECT_EQ(holds(request), 0);  // not given back twice
    EXPECT_EQ(request.DeliveredCount(), 1);
    if (c.expect) {
      ASSERT_EQ(user->calls.size(), 1u);
      EXPECT_EQ(user->calls[0], c.expect);
      EXPECT_EQ(log.Count("not a dictionary"), 0);
    } else {
      EXPECT_TRUE(user->calls.empty());
      EXPECT_EQ(log.Count("from 127.0.0.1:3000 that is not a dictionary"), 1);
    }
  }
}

TEST(SyncConnThreadMessage, AUserThatWentAwayHearsNothing) {
  CoreLock core;
  SyncTcpReq request;
  auto user = std::make_shared<RecordingUser>();
  request.SetCallback(user);
  SyncConnThreadMessage m(&request, "de", 2);
  user.reset();
  m.Execute();
  EXPECT_EQ(holds(request), 0);
  EXPECT_EQ(request.DeliveredCount(), 1);
}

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

