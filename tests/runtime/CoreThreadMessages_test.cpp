// Thread messages of the core runtime: tracker replies that must be one whole
// dictionary, and the bound on discovery datagrams waiting for the sync
// thread.
#include "runtime/CoreThreadMessages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/CoreLock.h"

namespace {

struct TargetsGuard {
  SyncMessageTargets saved = sync_message_targets();
  ~TargetsGuard() { sync_message_targets() = saved; }
};

}  // namespace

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

// A flood of datagrams never queues more than the bound for the sync
// thread: beyond it each one is refused and counted, and room comes back as
// waiting ones run (or are dropped).
TEST(SyncProcessPacketThreadMessage, WaitingDatagramsAreBounded) {
  static int delivered = 0;
  delivered = 0;
  TargetsGuard guard;
  sync_message_targets().process_packet = [](const char*, size_t, const SockAddr&) { delivered++; };
  const SockAddr from = SockAddr::from_ip4(0x7F000001, 3000);
  const int64_t before = SyncProcessPacketThreadMessage::Pending();
  ASSERT_EQ(before, 0);
  std::vector<std::unique_ptr<SyncProcessPacketThreadMessage>> waiting;
  for (int64_t i = 0; i < SyncProcessPacketThreadMessage::kMaxPending; i++) {
    waiting.emplace_back(SyncProcessPacketThreadMessage::Make("QSYNC", 6, from));
    ASSERT_NE(waiting.back(), nullptr) << i;
  }
  const int64_t refused = SyncProcessPacketThreadMessage::Refused();
  for (int i = 0; i < 3; i++) EXPECT_EQ(SyncProcessPacketThreadMessage::Make("QSYNC", 6, from), nullptr);
  EXPECT_EQ(SyncProcessPacketThreadMessage::Refused(), refused + 3);
  EXPECT_EQ(SyncProcessPacketThreadMessage::Pending(), SyncProcessPacketThreadMessage::kMaxPending);

  {
    CoreLock core;
    waiting.front()->Execute();
  }
  waiting.erase(waiting.begin());
  EXPECT_EQ(delivered, 1);
  std::unique_ptr<SyncProcessPacketThreadMessage> next(SyncProcessPacketThreadMessage::Make("QSYNC", 6, from));
  EXPECT_NE(next, nullptr);
  next.reset();
  waiting.clear();
  EXPECT_EQ(SyncProcessPacketThreadMessage::Pending(), 0);
}
