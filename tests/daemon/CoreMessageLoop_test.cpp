// The core main thread's handling of its messages, in process: a recorded
// signal becomes the shutdown request at the next timer, the shutdown runs
// once however many requests arrive, and unknown codes are reported.
#include <gtest/gtest.h>

#include "core/CoreMessageQueue.h"
#include "core/gui/CoreMessageLoop.h"
#include "foundation/qvlog.h"

namespace {

int g_exits = 0;
int g_exit_code = -1;

void record_exit(int code) {
  g_exits++;
  g_exit_code = code;
}

CoreMessage take(CoreMessageQueue* queue) {
  CoreMessage m;
  EXPECT_TRUE(queue->Take(&m, 0));
  return m;
}

TEST(CoreMessageLoop, ASignalBecomesOneShutdownAtTheNextTimer) {
  CoreMessageQueue::CreateInstance();
  CoreMessageQueue* queue = CoreMessageQueue::Instance();
  SetCoreExitFunction(record_exit);
  ResetTimerState();

  // The first timer reports the changed settings; no signal yet.
  DispatchCoreMessage(CoreMessage{queue, kCoreMsgTimer, 0, nullptr});
  CoreMessage m = take(queue);
  EXPECT_EQ(m.code, kCoreMsgApp);
  EXPECT_EQ(m.word, kAppMsgSettingsChanged);
  EXPECT_EQ(queue->Size(), 0u);

  // A signal is only recorded; the next timer posts the request, once.
  RecordShutdownSignal(15);
  EXPECT_EQ(queue->Size(), 0u);
  DispatchCoreMessage(CoreMessage{queue, kCoreMsgTimer, 0, nullptr});
  DispatchCoreMessage(CoreMessage{queue, kCoreMsgTimer, 0, nullptr});
  ASSERT_EQ(queue->Size(), 1u);
  m = take(queue);
  EXPECT_EQ(m.code, kCoreMsgShutdown);
  EXPECT_EQ(m.word, 15u);

  // Accepted codes do nothing; an unknown one is reported.
  uint64_t asserts = assert_failed_count();
  DispatchCoreMessage(CoreMessage{queue, kCoreMsgShutdownCheck, 0, nullptr});
  EXPECT_EQ(assert_failed_count(), asserts);
  DispatchCoreMessage(CoreMessage{queue, 0x1234, 0, nullptr});
  EXPECT_EQ(assert_failed_count(), asserts + 1);

  // The shutdown, the quit sub-code and a second request: one shutdown.
  EXPECT_FALSE(CoreShutdownStarted());
  DispatchCoreMessage(m);
  DispatchCoreMessage(CoreMessage{queue, kCoreMsgApp, kAppMsgQuit, nullptr});
  DispatchCoreMessage(CoreMessage{queue, kCoreMsgShutdown, 0, nullptr});
  EXPECT_TRUE(CoreShutdownStarted());
  EXPECT_EQ(g_exits, 1);
  EXPECT_EQ(g_exit_code, 0);
  // It announced its end to the queue.
  m = take(queue);
  EXPECT_EQ(m.code, kCoreMsgApp);
  EXPECT_EQ(m.word, kAppMsgQuitCompleted);

  SetCoreExitFunction(nullptr);
  CoreMessageQueue::DestroyInstance();
}

}  // namespace
