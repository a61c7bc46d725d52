// The core main thread's handling of its messages, in process: a recorded
// signal becomes the shutdown request at the next timer (also one that came
// during start-up), the shutdown runs once however many requests arrive and
// says so process-wide, and unknown codes are reported.
#include "startup/CoreMessageLoop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>

#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "foundation/strutil.h"
#include "runtime/CoreMessageQueue.h"
#include "runtime/settings.h"
#include "tests/common/temp_dir.h"

namespace {

int g_exits = 0;
int g_exit_code = -1;
bool g_shutting_down_at_exit = false;

void record_exit(int code) {
  g_exits++;
  g_exit_code = code;
  g_shutting_down_at_exit = is_shutting_down();
}

// The real handlers for the test, the default dispositions after it.
struct SignalHandlers {
  SignalHandlers() { InstallShutdownSignalHandlers(); }
  ~SignalHandlers() {
    for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
  }
};

CoreMessage take(CoreMessageQueue* queue) {
  CoreMessage m;
  EXPECT_TRUE(queue->Take(&m, 0));
  return m;
}

TEST(CoreMessageLoop, ASignalBeforeTheTimerIsSetUpIsKept) {
  CoreMessageQueue::CreateInstance();
  CoreMessageQueue* queue = CoreMessageQueue::Instance();
  SignalHandlers handlers;
  // The signal arrives while start-up goes on; the timer is set up later.
  ASSERT_EQ(raise(SIGTERM), 0);
  ResetTimerState();
  DispatchCoreMessage(CoreMessage{queue, kCoreMsgTimer, 0, nullptr});
  CoreMessage m = take(queue);
  EXPECT_EQ(m.word, kAppMsgSettingsChanged);
  ASSERT_EQ(queue->Size(), 1u);
  m = take(queue);
  EXPECT_EQ(m.code, kCoreMsgShutdown);
  EXPECT_EQ(m.word, static_cast<uint64_t>(SIGTERM));
  CoreMessageQueue::DestroyInstance();
}

TEST(CoreMessageLoop, CountersStopAtTheirLimits) {
  struct Case {
    int64_t counter, add, limit, want;
  };
  const Case cases[] = {
      {5, 1, 10, 6},
      {9, 5, 10, 10},
      {10, 1, 10, 10},
      {-3, 2, 10, 2},  // a damaged file's negative count starts again at 0
      {INT64_MAX - 1, INT64_MAX, INT64_MAX, INT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(GrowCounter(c.counter, c.add, c.limit), c.want) << c.counter << " + " << c.add;

  // Values of a damaged settings file at the edge of their width.
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  SetStoragePath((dir.path() + "/").c_str());
  Settings::ResetForTest();
  Settings::MarkLoaded();
  FakeClock clock;
  g_settings.rt = INT64_MAX - 5;
  g_settings.runtime_since_born = INT32_MAX - 5;
  StartRunTimeCount();
  clock.advance_seconds(100);
  EXPECT_TRUE(SaveSettingsWithCounters());
  EXPECT_EQ(g_settings.rt, INT64_MAX);
  EXPECT_EQ(g_settings.runtime_since_born, INT32_MAX);
  Settings::ResetForTest();
  SetStoragePath("");
}

// Last: the shutdown it runs cannot be undone in this process.
TEST(CoreMessageLoop, ASignalBecomesOneShutdownAtTheNextTimer) {
  CoreMessageQueue::CreateInstance();
  CoreMessageQueue* queue = CoreMessageQueue::Instance();
  SetCoreExitFunction(record_exit);
  SignalHandlers handlers;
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
  EXPECT_FALSE(is_shutting_down());
  DispatchCoreMessage(m);
  DispatchCoreMessage(CoreMessage{queue, kCoreMsgApp, kAppMsgQuit, nullptr});
  DispatchCoreMessage(CoreMessage{queue, kCoreMsgShutdown, 0, nullptr});
  EXPECT_TRUE(CoreShutdownStarted());
  EXPECT_EQ(g_exits, 1);
  EXPECT_EQ(g_exit_code, 0);
  EXPECT_TRUE(g_shutting_down_at_exit);
  // It announced its end to the queue.
  m = take(queue);
  EXPECT_EQ(m.code, kCoreMsgApp);
  EXPECT_EQ(m.word, kAppMsgQuitCompleted);

  SetCoreExitFunction(nullptr);
  CoreMessageQueue::DestroyInstance();
}

}  // namespace
