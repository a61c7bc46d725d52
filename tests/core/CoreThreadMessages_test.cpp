// Thread messages of the core runtime: what a request channel's user receives
// for each kind of body and event, socket holds given back whether a message
// runs or not, peers' bitfields cut to this device's piece count, and tracker
// replies that must be one whole dictionary.
#include "core/CoreThreadMessages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "net/SyncTcpReq.h"
#include "net/network.h"
#include "tests/core/log_capture_support.h"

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

TEST(SyncUpdatePeerFileInfoThreadMessage, BitfieldIsCutToThisDevicesPieceCount) {
  struct Case {
    int64_t pieces;
    size_t given;        // bytes the peer sent
    int64_t words;       // words kept (0: no bitfield)
    size_t copied;       // leading bytes taken from the peer
  } cases[] = {
      {40, 8, 2, 8},     // exactly ceil(40 / 32) words
      {40, 3, 2, 3},     // short: the rest reads as zero
      {40, 100, 2, 8},   // long: the excess is ignored
      {1, 4, 1, 4},
      {0, 8, 0, 0},      // no pieces
      {64, 0, 0, 0},     // no bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pieces << " pieces, " << c.given << " bytes");
    // Exactly the given size on the heap, so reading past it is caught.
    std::vector<uint8_t> sent(c.given);
    for (size_t i = 0; i < c.given; i++) sent[i] = static_cast<uint8_t>(0xA0 + i);
    SyncUpdatePeerFileInfoThreadMessage m({}, {}, nullptr, 7, c.pieces,
                                          c.given ? sent.data() : nullptr, c.given);
    EXPECT_EQ(m.peer_have_count(), 7);
    EXPECT_EQ(m.piece_count(), c.pieces);
    ASSERT_EQ(m.bitfield_words(), c.words);
    if (!c.words) {
      EXPECT_EQ(m.bitfield(), nullptr);
      continue;
    }
    const uint8_t* kept = reinterpret_cast<const uint8_t*>(m.bitfield());
    for (size_t i = 0; i < static_cast<size_t>(c.words) * 4; i++)
      EXPECT_EQ(kept[i], i < c.copied ? sent[i] : 0) << "byte " << i;
  }
}

TEST(SyncProcessPeersFromTracker, OnlyOneWholeDictionaryIsDelivered) {
  static std::vector<std::string> delivered;
  delivered.clear();
  TargetsGuard guard;
  sync_message_targets().tracker_reply = [](BencEntity& reply, const SockAddr&, bool zrt) {
    delivered.push_back(std::to_string(reply.get_int("interval")) + (zrt ? " zrt" : " tcp"));
  };
  CoreLock core;
  SockAddr tracker = SockAddr::from_ip4(0x7F000001, 3000);
  struct Case {
    const char* reply;
    int transport;
  } cases[] = {
      {"d8:intervali60ee", 2},   // delivered
      {"d8:intervali61ee", 1},   // delivered
      {"d8:intervali62eeX", 1},  // trailing byte
      {"li1ee", 1},              // a list
      {"d8:interval", 1},        // cut short
  };
  for (const Case& c : cases)
    SyncProcessPeersFromTracker(c.reply, strlen(c.reply), tracker, c.transport).Execute();
  EXPECT_EQ(delivered, (std::vector<std::string>{"60 zrt", "61 tcp"}));
}
