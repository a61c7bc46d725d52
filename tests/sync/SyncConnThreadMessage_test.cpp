// What a request channel's user receives on the sync thread for each kind of
// body and event, and the request's hold given back whether the user is
// still there or not, or the sync thread stops before the message runs.
#include "sync/SyncConnThreadMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/network.h"
#include "runtime/CoreLock.h"
#include "sync/SyncTcpReq.h"
#include "tests/common/log_capture.h"
#include "tests/runtime/sync_thread_support.h"

namespace {

struct RecordingUser : SyncTcpReqCallback {
  std::vector<std::string> calls;
  void OnRequest(SyncTcpReq*, BencEntity& message) override {
    if (message.type() == BENC_NONE) {
      calls.push_back("end");
      return;
    }
    char* json = message.to_json();
    calls.push_back(std::string("request ") + json);
    free(json);
  }
  void OnConnected(SyncTcpReq*) override { calls.push_back("connected"); }
  void OnError(SyncTcpReq*, int32_t code) override { calls.push_back("error " + std::to_string(code)); }
};

int32_t holds(SyncTcpReq& r) {
  NetworkLock lock;
  return r.hold_count();
}

}  // namespace

// An empty body is the end of the stream: an empty value, which a peer's
// empty dictionary ("de") can never be mistaken for.
TEST(SyncConnThreadMessage, WhatTheUserReceives) {
  struct Case {
    const char* name;
    const char* body;  // null: an event
    int32_t code;
    const char* expect;  // null: nothing reaches the user
  } cases[] = {
      {"empty body", "", 0, "end"},
      {"empty dictionary", "de", 0, "request {  }"},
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
    {
      SyncConnThreadMessage m =
          c.body ? SyncConnThreadMessage(&request, c.body, strlen(c.body)) : SyncConnThreadMessage(&request, c.code);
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
      EXPECT_EQ(log.Count("that is not a dictionary"), 1);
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

TEST(SyncConnThreadMessage, APendingMessageAtAStopGivesItsHoldBackWithoutRunning) {
  TestSyncThread t;
  t.Start();

  // A request-channel message queued behind a message that holds the turn:
  // it is still pending when the stop comes, and must give its socket hold
  // back without running.
  SyncTcpReq request;
  Latch entered, release;
  t.thread.Post(new BlockingMessage(&entered, &release));
  ASSERT_TRUE(entered.Wait());
  t.thread.Post(new SyncConnThreadMessage(&request, "d1:ai1ee", 8));
  EXPECT_EQ(holds(request), 1);

  std::thread stopper([&] { t.thread.Stop(&t.handle); });
  ASSERT_TRUE(spin_until_stopping(t.thread));
  release.Open();
  stopper.join();

  NetworkLock lock;
  EXPECT_EQ(request.hold_count(), 0);
  EXPECT_EQ(request.DeliveredCount(), 0);
}
