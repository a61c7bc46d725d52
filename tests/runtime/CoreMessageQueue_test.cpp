// The core main thread's queue: messages from several threads are served one
// at a time in the order they entered, a wait without messages times out,
// and the posting calls check what they are given.
#include "runtime/CoreMessageQueue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/qvlog.h"
#include "runtime/NetworkLock.h"

namespace {

TEST(CoreMessageQueue, ServesMessagesOfSeveralThreadsInPostingOrder) {
  CoreMessageQueue queue;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> posters;
  for (uint32_t t = 0; t < 3; t++)
    posters.emplace_back([&queue, t] {
      for (int i = 0; i < kPerThread; i++) queue.Post(0x100 + t, static_cast<uint64_t>(i), nullptr);
    });
  int64_t next[3] = {0, 0, 0};
  for (int n = 0; n < 3 * kPerThread; n++) {
    CoreMessage m;
    ASSERT_TRUE(queue.Take(&m, 10000));
    ASSERT_GE(m.code, 0x100u);
    ASSERT_LT(m.code, 0x103u);
    EXPECT_EQ(m.queue, &queue);
    // Each poster's messages come out in the order it posted them.
    EXPECT_EQ(static_cast<int64_t>(m.word), next[m.code - 0x100]++);
  }
  for (std::thread& t : posters) t.join();
  CoreMessage m;
  EXPECT_FALSE(queue.Take(&m, 0));
  EXPECT_EQ(queue.Size(), 0u);
}

TEST(CoreMessageQueue, PostsReachTheProcessQueueAndCheckTheirArguments) {
  // Before the queue exists posts go nowhere.
  CoreMessageQueue::DestroyInstance();
  PostShutdownMessage();
  CoreMessageQueue::CreateInstance();
  CoreMessageQueue* queue = CoreMessageQueue::Instance();
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(queue->Size(), 0u);

  uint64_t asserts = assert_failed_count();
  int payload = 0;
  PostAppMessage(kAppMsgTransferRemoved, &payload);
  PostAppMessage(7, nullptr);  // low sub-codes need a pointer: reported, still posted
  EXPECT_EQ(assert_failed_count(), asserts + 1);
  PostTimerMessage();  // without the network lock: reported
  EXPECT_EQ(assert_failed_count(), asserts + 2);
  {
    NetworkLock lock;
    PostTimerMessage();
  }
  EXPECT_EQ(assert_failed_count(), asserts + 2);
  PostShutdownMessage();

  struct Expected {
    uint32_t code;
    uint64_t word;
    void* pointer;
  };
  const Expected expected[] = {{kCoreMsgApp, kAppMsgTransferRemoved, &payload},
                               {kCoreMsgApp, 7, nullptr},
                               {kCoreMsgTimer, 0, nullptr},
                               {kCoreMsgTimer, 0, nullptr},
                               {kCoreMsgShutdown, 0, nullptr}};
  for (const Expected& e : expected) {
    CoreMessage m;
    ASSERT_TRUE(queue->Take(&m, 0));
    EXPECT_EQ(m.code, e.code);
    EXPECT_EQ(m.word, e.word);
    EXPECT_EQ(m.pointer, e.pointer);
  }
  CoreMessageQueue::DestroyInstance();
}

}  // namespace
