// The sync thread: posting order, the core lock around every message, what
// happens to messages around a stop, and the once-a-second tick.
#include "runtime/SyncMessageThread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvlog.h"
#include "runtime/CoreLock.h"
#include "runtime/CoreThreadMessages.h"
#include "runtime/NetworkLock.h"
#include "tests/runtime/sync_thread_support.h"

namespace {

struct MessageRun {
  int seq;
  bool core_locked;
  pthread_t thread;
};

class RecordMessage : public SyncThreadMessage {
 public:
  RecordMessage(int seq, std::vector<MessageRun>* runs) : seq_(seq), runs_(runs) {}
  void Execute() override { runs_->push_back({seq_, CoreLock::IsOwnedByCurrentThread(), pthread_self()}); }

 private:
  int seq_;
  std::vector<MessageRun>* runs_;
};

// Records whether it ran and whether it was destroyed.
class TracedMessage : public SyncThreadMessage {
 public:
  TracedMessage(bool* executed, bool* destroyed) : executed_(executed), destroyed_(destroyed) {}
  ~TracedMessage() override { *destroyed_ = true; }
  void Execute() override { *executed_ = true; }

 private:
  bool* executed_;
  bool* destroyed_;
};

}  // namespace

TEST(SyncMessageThread, MessagesFromTwoThreadsRunInPostingOrderUnderTheCoreLock) {
  TestSyncThread t;
  std::vector<MessageRun> runs;  // written by the sync thread only
  std::mutex post_order;
  int next_seq = 0;

  // Posted before the thread runs: waits for the first turn.
  t.thread.Post(new RecordMessage(next_seq++, &runs));
  t.Start();

  auto poster = [&] {
    for (int i = 0; i < 300; i++) {
      std::lock_guard<std::mutex> g(post_order);  // makes the posting order known
      t.thread.Post(new RecordMessage(next_seq++, &runs));
    }
  };
  std::thread a(poster), b(poster);
  a.join();
  b.join();
  t.Barrier();

  ASSERT_EQ(runs.size(), 601u);
  for (size_t i = 0; i < runs.size(); i++) {
    ASSERT_EQ(runs[i].seq, static_cast<int>(i));
    EXPECT_TRUE(runs[i].core_locked);
    EXPECT_TRUE(pthread_equal(runs[i].thread, t.thread.thread_id()));
  }
}

TEST(SyncMessageThread, StoppingDestroysQueuedAndLaterMessagesUnexecuted) {
  TestSyncThread t;
  t.Start();

  // A message queued behind a message that holds the turn is still pending
  // when the stop comes.
  Latch entered, release;
  t.thread.Post(new BlockingMessage(&entered, &release));
  ASSERT_TRUE(entered.Wait());
  bool queued_ran = false, queued_gone = false;
  t.thread.Post(new TracedMessage(&queued_ran, &queued_gone));

  std::thread stopper([&] { t.thread.Stop(&t.handle); });
  ASSERT_TRUE(spin_until_stopping(t.thread));
  release.Open();
  stopper.join();

  EXPECT_FALSE(queued_ran);
  EXPECT_TRUE(queued_gone);

  bool late_ran = false, late_gone = false;
  t.thread.Post(new TracedMessage(&late_ran, &late_gone));
  EXPECT_FALSE(late_ran);
  EXPECT_TRUE(late_gone);
}

TEST(SyncMessageThread, AGapOfSeveralSecondsGivesOneTick) {
  TestSyncThread t;
  t.Start();
  t.Barrier();
  EXPECT_EQ(t.host.ticks.load(), 1);  // the tick before the first turn

  t.clock.advance_seconds(3);
  t.Barrier();
  EXPECT_EQ(t.host.ticks.load(), 2);

  t.Barrier();  // turns without a new second tick nothing
  EXPECT_EQ(t.host.ticks.load(), 2);

  t.clock.advance_seconds(1);
  t.Barrier();
  EXPECT_EQ(t.host.ticks.load(), 3);
}

TEST(SyncMessageThread, PostWithoutAThreadObjectDestroysTheMessage) {
  // The process's thread object must not exist yet: a fresh process runs
  // only this test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto post_and_exit = [] {
    if (SyncMessageThread::ExistingInstance()) _exit(2);
    bool ran = false;
    bool gone = false;
    SyncMessageThread::PostMessage(new TracedMessage(&ran, &gone));
    _exit(!ran && gone ? 0 : 1);
  };
  EXPECT_EXIT(post_and_exit(), ::testing::ExitedWithCode(0), "");
}

TEST(SyncMessageThread, CompletionsComeFromWhatWasInstalled) {
  static std::vector<std::string> calls;
  calls.clear();
  {
    // Nothing installed: the thread takes no owner id.
    TestSyncThread t;
    t.Start();
    t.Barrier();
    EXPECT_EQ(t.thread.completion_key(), -1);
    t.thread.Stop(&t.handle);
  }
  TestSyncThread t;
  SyncThreadCompletions completions;
  completions.register_owner = [](Event*) -> uint32_t {
    calls.push_back("register");
    return 7;
  };
  completions.unregister_owner = [](uint32_t owner) { calls.push_back("unregister " + std::to_string(owner)); };
  completions.run_completed = [](uint32_t owner) {
    if (calls.back() != "run 7") calls.push_back("run " + std::to_string(owner));
  };
  t.thread.SetCompletions(completions);
  t.Start();
  t.Barrier();
  EXPECT_EQ(t.thread.completion_key(), 7);
  t.thread.Stop(&t.handle);
  EXPECT_EQ(t.thread.completion_key(), -1);
  EXPECT_EQ(calls, (std::vector<std::string>{"register", "run 7", "unregister 7"}));
}

// A second start of a running thread is refused: two loops on one object
// would share its queue, its tasks and its host (a host that went with a
// test while the other loop still called it). Once stopped, it starts again.
TEST(SyncMessageThread, ARunningThreadIsNotStartedTwice) {
  TestSyncThread t;
  t.Start();
  EXPECT_TRUE(t.thread.IsRunning());
  Thread second;
  const uint64_t asserts = assert_failed_count();
  EXPECT_FALSE(t.thread.Start(&second));
  EXPECT_EQ(assert_failed_count(), asserts + 1);
  EXPECT_FALSE(second.running.load());
  t.thread.Stop(&second);  // a handle that runs nothing stops nothing
  EXPECT_TRUE(t.thread.IsRunning());
  t.Barrier();
  t.thread.Stop(&t.handle);
  EXPECT_FALSE(t.thread.IsRunning());
  t.Start();
  EXPECT_TRUE(t.thread.IsRunning());
  t.Barrier();
}
