// Thread messages of the core runtime: the bound on discovery datagrams
// waiting for the sync thread.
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
