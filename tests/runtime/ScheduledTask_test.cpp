// Scheduled tasks on a sync thread with a fake clock: when a requested run
// happens, declined runs retried each second, merged requests, and a
// callback that destroys its own task.
#include "runtime/ScheduledTask.h"

#include <gtest/gtest.h>

#include <memory>

#include "foundation/Clock.h"
#include "runtime/CoreLock.h"
#include "tests/common/log_capture.h"
#include "tests/runtime/sync_thread_support.h"

namespace {

struct Owner {
  int runs = 0;
  int declines_left = 0;
  bool Work() {
    runs++;
    if (declines_left > 0) {
      declines_left--;
      return false;
    }
    return true;
  }
};

using OwnerCallback = ScheduledTaskCallback<Owner, &Owner::Work>;

std::unique_ptr<ScheduledTask> make_task(TestSyncThread& t, Owner* owner, int64_t interval) {
  CoreLock lock;
  return std::make_unique<ScheduledTask>(interval, new OwnerCallback(owner), "Test", &t.thread);
}

void schedule(ScheduledTask& task, const char* reason) {
  CoreLock lock;
  task.Schedule(reason);
}

void schedule_soon(ScheduledTask& task, const char* reason, int64_t gap) {
  CoreLock lock;
  task.ScheduleSoon(reason, gap);
}

void destroy(std::unique_ptr<ScheduledTask>& task) {
  CoreLock lock;
  task.reset();
}

}  // namespace

TEST(ScheduledTask, ARequestedRunWaitsForTheIntervalSinceTheLastRun) {
  struct Case {
    int64_t since_last_run;
    int64_t runs_after;  // seconds the clock must move after the request
    const char* logged;
  } cases[] = {
      // Long past: at once, without waiting for the clock.
      {30, 0, "ScheduledTask: \"Test\" invoked: immediately, reason:second"},
      // The rest of the interval.
      {4, 6, "ScheduledTask: \"Test\" invoked: timer, reason:second"},
      // Exactly the interval: at the next second.
      {10, 1, "ScheduledTask: \"Test\" invoked: timer, reason:second"},
      {11, 0, "ScheduledTask: \"Test\" invoked: immediately, reason:second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "last run " << c.since_last_run << " s ago");
    LogCapture log;
    TestSyncThread t;
    t.Start();
    Owner owner;
    auto task = make_task(t, &owner, 10);
    schedule(*task, "first");  // never ran: at once
    t.Barrier();
    ASSERT_EQ(owner.runs, 1);

    t.clock.advance_seconds(c.since_last_run);
    t.Barrier();
    schedule(*task, "second");
    for (int64_t s = 0; s < c.runs_after; s++) {
      t.Barrier();
      EXPECT_EQ(owner.runs, 1) << "after " << s << " s";
      t.clock.advance_seconds(1);
    }
    t.Barrier();
    EXPECT_EQ(owner.runs, 2);
    EXPECT_EQ(log.Count(c.logged), 1);
    EXPECT_EQ(log.Count("ScheduledTask: \"Test\" invoked: immediately, reason:first"), 1);
    destroy(task);
  }
}

TEST(ScheduledTask, ADeclinedRunIsRetriedEverySecondUntilDone) {
  LogCapture log;
  TestSyncThread t;
  t.Start();
  Owner owner;
  owner.declines_left = 3;
  auto task = make_task(t, &owner, 10);
  schedule(*task, "retry");
  t.Barrier();
  EXPECT_EQ(owner.runs, 1);
  t.Barrier();
  EXPECT_EQ(owner.runs, 1);  // not again within the same second
  for (int expected = 2; expected <= 4; expected++) {
    t.clock.advance_seconds(1);
    t.Barrier();
    EXPECT_EQ(owner.runs, expected);
  }
  t.clock.advance_seconds(1);  // the fourth run was done
  t.Barrier();
  EXPECT_EQ(owner.runs, 4);
  // Only the run that was done is logged.
  EXPECT_EQ(log.Count("ScheduledTask: \"Test\" invoked:"), 1);
  EXPECT_EQ(log.Count("ScheduledTask: \"Test\" invoked: timer, reason:retry"), 1);

  // A declined attempt does not count as a run: the last real run was the
  // fourth one, 1 s ago, so the next request waits 9 s.
  owner.declines_left = 0;
  schedule(*task, "again");
  t.clock.advance_seconds(8);
  t.Barrier();
  EXPECT_EQ(owner.runs, 4);
  t.clock.advance_seconds(1);
  t.Barrier();
  EXPECT_EQ(owner.runs, 5);
  destroy(task);
}

// The seconds clock is wall time. Set back an hour (a clock the user or a
// time service corrects), tasks that ran or were due in the hour left behind
// still run within their interval, and the seconds tick goes on.
TEST(ScheduledTask, AClockSetBackHoldsNoTaskBackByTheJump) {
  TestSyncThread t;
  t.Start();
  Owner pending;
  Owner declining;
  declining.declines_left = 1;
  auto waiting = make_task(t, &pending, 10);
  auto retried = make_task(t, &declining, 10);
  schedule(*waiting, "first");
  t.Barrier();
  schedule(*waiting, "due later");  // due 10 s after its run
  schedule(*retried, "declined");   // declined: tried again a second later
  t.Barrier();
  ASSERT_EQ(pending.runs, 1);
  ASSERT_EQ(declining.runs, 1);
  const int ticks = t.host.ticks.load();

  t.clock.set_wall_seconds(seconds_clock() - 3600);
  t.Barrier();
  EXPECT_GT(t.host.ticks.load(), ticks);
  for (int s = 0; s < 10 && (pending.runs == 1 || declining.runs == 1); s++) {
    t.clock.advance_seconds(1);
    t.Barrier();
  }
  EXPECT_EQ(pending.runs, 2);
  EXPECT_EQ(declining.runs, 2);

  // A request after the jump waits the interval from the run it made.
  schedule(*waiting, "after the jump");
  t.clock.advance_seconds(9);
  t.Barrier();
  EXPECT_EQ(pending.runs, 2);
  t.clock.advance_seconds(1);
  t.Barrier();
  EXPECT_EQ(pending.runs, 3);
  destroy(waiting);
  destroy(retried);
}

TEST(ScheduledTask, RequestsWhileScheduledMergeIntoOneRunWithTheLatestReason) {
  LogCapture log;
  TestSyncThread t;
  t.Start();
  Owner owner;
  auto task = make_task(t, &owner, 10);
  schedule(*task, "first");
  t.Barrier();
  schedule(*task, "a");
  schedule(*task, "b");
  schedule(*task, "c");
  t.clock.advance_seconds(10);
  t.Barrier();
  EXPECT_EQ(owner.runs, 2);
  EXPECT_EQ(log.Count("ScheduledTask: \"Test\" invoked: timer, reason:c"), 1);
  EXPECT_EQ(log.Count("reason:a"), 0);
  EXPECT_EQ(log.Count("reason:b"), 0);
  t.clock.advance_seconds(10);
  t.Barrier();
  EXPECT_EQ(owner.runs, 2);
  destroy(task);
}

// News that should not wait out the interval: the run comes `gap` seconds
// after the last one, and a run already pending for later moves up; 0 runs
// on the next turn even within the second of the last run; a gap of the
// interval or more is an ordinary request.
TEST(ScheduledTask, ARequestSoonWaitsOnlyItsGap) {
  struct Case {
    const char* name;
    bool pending;  // an ordinary request came first
    int64_t since_last_run;
    int64_t gap;
    int64_t runs_after;  // seconds the clock must move after the request
  } cases[] = {
      {"the gap passed", false, 3, 1, 0},
      {"within the gap", false, 0, 1, 1},
      {"a pending run moves up", true, 0, 2, 2},
      {"at once", true, 0, 0, 0},
      {"no shorter than the interval", false, 0, 20, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TestSyncThread t;
    t.Start();
    Owner owner;
    auto task = make_task(t, &owner, 10);
    schedule(*task, "first");
    t.Barrier();
    ASSERT_EQ(owner.runs, 1);
    t.clock.advance_seconds(c.since_last_run);
    t.Barrier();
    if (c.pending) schedule(*task, "ordinary");
    schedule_soon(*task, "news", c.gap);
    for (int64_t s = 0; s < c.runs_after; s++) {
      t.Barrier();
      EXPECT_EQ(owner.runs, 1) << "after " << s << " s";
      t.clock.advance_seconds(1);
    }
    t.Barrier();
    EXPECT_EQ(owner.runs, 2);
    EXPECT_EQ(log.Count("reason:news"), 1);
    // One run for both requests.
    t.clock.advance_seconds(10);
    t.Barrier();
    EXPECT_EQ(owner.runs, 2);
    destroy(task);
  }
}

// News counted in milliseconds: the run comes on the first turn `gap_ms`
// after the last run (within the second of that run too), at once when that
// much time has passed, and once for news that comes meanwhile.
TEST(ScheduledTask, ARequestAfterAGapInMillisecondsRunsWhenTheGapHasPassed) {
  struct Case {
    const char* name;
    int64_t since_last_run_ms;
    int64_t waits_ms;  // after the request, before the run
  } cases[] = {
      {"the gap passed", 150, 0},
      {"within the gap", 30, 70},
      {"the gap just begun", 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TestSyncThread t;
    t.Start();
    // The first run comes early in a second: the wait below stays within
    // it, where the next second would run the task anyway.
    int64_t seconds = 0, microseconds = 0;
    ASSERT_EQ(get_time_of_day(&seconds, &microseconds), 0);
    t.clock.advance_us(1000000 - microseconds + 100000);
    Owner owner;
    auto task = make_task(t, &owner, 10);
    schedule(*task, "first");
    t.Barrier();
    ASSERT_EQ(owner.runs, 1);
    t.clock.advance_ms(c.since_last_run_ms);
    t.Barrier();
    {
      CoreLock lock;
      task->ScheduleAfter("news", 100);
      task->ScheduleAfter("more news", 100);
    }
    if (c.waits_ms > 0) {
      t.Barrier();
      EXPECT_EQ(owner.runs, 1);
      t.clock.advance_ms(c.waits_ms - 1);
      t.Barrier();
      EXPECT_EQ(owner.runs, 1);
      t.clock.advance_ms(1);
    }
    t.Barrier();
    EXPECT_EQ(owner.runs, 2);
    EXPECT_EQ(log.Count("reason:more news"), 1);
    t.clock.advance_seconds(10);
    t.Barrier();
    EXPECT_EQ(owner.runs, 2);
    destroy(task);
  }
}

namespace {

// Owns a task whose callback may destroy it (as when a folder is removed by
// its own periodic work).
struct SelfDestroying {
  std::unique_ptr<ScheduledTask> task;
  int runs = 0;
  void Work() {
    runs++;
    task.reset();
  }
};

}  // namespace

TEST(ScheduledTask, ACallbackMayDestroyItsOwnTask) {
  TestSyncThread t;
  t.Start();
  SelfDestroying first, second;
  {
    CoreLock lock;
    first.task = std::make_unique<ScheduledTask>(
        10, new ScheduledTaskVoidCallback<SelfDestroying, &SelfDestroying::Work>(&first), "One", &t.thread);
    second.task = std::make_unique<ScheduledTask>(
        10, new ScheduledTaskVoidCallback<SelfDestroying, &SelfDestroying::Work>(&second), "Two", &t.thread);
    first.task->Schedule("go");
    second.task->Schedule("go");
  }
  t.Barrier();
  EXPECT_EQ(first.runs, 1);
  EXPECT_EQ(second.runs, 1);
  EXPECT_FALSE(first.task);
  EXPECT_FALSE(second.task);
}
