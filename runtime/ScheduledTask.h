// Named, rate-limited jobs that the sync thread runs for their owners. The
// owner asks for a run with a reason (Schedule); the task runs at the
// earliest once its interval has passed since its last run, and a run that
// the callback declines (answers false) is tried again a second later.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/templates.h"
#include "runtime/CoreLock.h"

class SyncMessageThread;

class ScheduledTaskCallbackBase {
 public:
  virtual ~ScheduledTaskCallbackBase() = default;
  // True: the run is done. False: run again one second later.
  virtual bool Invoke() = 0;
};

// Calls a member function without a result; every run is done.
template <typename Owner, auto Method>
class ScheduledTaskVoidCallback : public ScheduledTaskCallbackBase {
 public:
  explicit ScheduledTaskVoidCallback(Owner* owner) : owner_(owner) {}
  bool Invoke() override {
    (owner_->*Method)();
    return true;
  }

 private:
  Owner* owner_;
};

// Calls a member function that answers whether the run is done.
template <typename Owner, auto Method>
class ScheduledTaskCallback : public ScheduledTaskCallbackBase {
 public:
  explicit ScheduledTaskCallback(Owner* owner) : owner_(owner) {}
  bool Invoke() override { return (owner_->*Method)(); }

 private:
  Owner* owner_;
};

// The same with one argument kept by the callback (a weak pointer to a peer);
// every run gets a copy of it.
template <typename Owner, typename Arg, auto Method>
class ScheduledTaskCallbackWithArg : public ScheduledTaskCallbackBase {
 public:
  ScheduledTaskCallbackWithArg(Owner* owner, Arg arg) : owner_(owner), arg_(std::move(arg)) {}
  bool Invoke() override {
    Arg copy = arg_;
    return (owner_->*Method)(copy);
  }

 private:
  Owner* owner_;
  Arg arg_;
};

// Every operation runs with the core lock held (a failed check otherwise, and
// the operation still goes ahead). Times are seconds of the seconds clock.
class ScheduledTask {
 public:
  // Takes ownership of the callback; `name` must outlive the task. The task
  // joins the task array of `thread` (the process's sync thread when null)
  // unless that thread is stopping, in which case it never runs.
  ScheduledTask(int64_t interval_seconds, ScheduledTaskCallbackBase* callback, const char* name,
                SyncMessageThread* thread = nullptr);
  ~ScheduledTask();
  ScheduledTask(const ScheduledTask&) = delete;
  ScheduledTask& operator=(const ScheduledTask&) = delete;

  // Asks for a run. While a run is pending further requests merge into it
  // and only the reason is replaced. When the interval has already passed
  // since the last run the task runs on the sync thread's next turn;
  // otherwise at the first second-advancing turn at or after last run plus
  // interval.
  void Schedule(const char* reason);
  // As Schedule, for news that should not wait out the whole interval: the
  // run comes as soon as `gap` seconds after the last one (on the next turn
  // when that much time has passed already; 0: always on the next turn),
  // and a run already pending moves up to match. Meant for rare news: each
  // call may run the task once more. The interval still paces Schedule.
  void ScheduleSoon(const char* reason, int64_t gap);
  // As ScheduleSoon, with the gap counted in milliseconds from the last run:
  // the run comes on the first turn `gap_ms` after the last run (the next
  // turn when that much time has passed already). News that comes in bursts
  // (a peer's notices) so runs the task at most once per gap.
  void ScheduleAfter(const char* reason, int64_t gap_ms);

  // Called by the sync thread's loop only: every turn, and in turns in which
  // the seconds clock has moved.
  void RunIfImmediate() REQUIRES(kCoreLock);
  void RunIfDue() REQUIRES(kCoreLock);

  const char* name() const { return name_; }
  const qstring& reason() const REQUIRES(kCoreLock) { return reason_; }
  int64_t last_run() const REQUIRES(kCoreLock) { return last_run_; }
  int64_t due() const REQUIRES(kCoreLock) { return due_; }
  bool is_scheduled() const REQUIRES(kCoreLock) { return scheduled_; }

 private:
  // `timer`: which of the two log lines a finished run writes.
  void Run(bool timer) REQUIRES(kCoreLock);
  // The seconds clock is wall time: after it was set back, a last run or a
  // due time beyond what the interval allows from now is brought back, so
  // the task is not held back by the size of the jump.
  void FollowClockBack() REQUIRES(kCoreLock);

  std::unique_ptr<ScheduledTaskCallbackBase> callback_;
  int64_t interval_;
  int64_t last_run_ GUARDED_BY(kCoreLock) = 0;
  // The same on the monotonic milliseconds clock.
  int64_t last_run_ms_ GUARDED_BY(kCoreLock) = INT64_MIN / 2;
  // A run asked for by ScheduleAfter before its gap had passed: due at this
  // time of the milliseconds clock; 0 for none.
  int64_t due_ms_ GUARDED_BY(kCoreLock) = 0;
  int64_t due_ GUARDED_BY(kCoreLock) = 0;
  bool scheduled_ GUARDED_BY(kCoreLock) = false;
  bool run_now_ GUARDED_BY(kCoreLock) = false;
  const char* name_;
  qstring reason_ GUARDED_BY(kCoreLock);
  SyncMessageThread* thread_;
  // While the callback runs: cleared by the destructor, so that a callback
  // that destroys its own task ends the run without touching the task.
  bool* alive_ GUARDED_BY(kCoreLock) = nullptr;
};
