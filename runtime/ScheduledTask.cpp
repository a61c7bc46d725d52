// Scheduling and running of the sync thread's tasks.
#include "runtime/ScheduledTask.h"

#include <algorithm>

#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "runtime/CoreLock.h"
#include "runtime/SyncMessageThread.h"

ScheduledTask::ScheduledTask(int64_t interval_seconds, ScheduledTaskCallbackBase* callback, const char* name,
                             SyncMessageThread* thread)
    : callback_(callback),
      interval_(interval_seconds),
      name_(name ? name : ""),
      thread_(thread ? thread : SyncMessageThread::Instance()) {
  ASSERT_CORE_LOCKED();
  if (!thread_->IsStopping()) thread_->AddTask(this);
}

ScheduledTask::~ScheduledTask() {
  ASSERT_CORE_LOCKED();
  if (alive_) *alive_ = false;
  thread_->RemoveTask(this);
}

void ScheduledTask::FollowClockBack() {
  const int64_t now = seconds_clock();
  if (last_run_ > now) last_run_ = now;
  const int64_t latest = now + std::max<int64_t>(interval_, 1);
  if (scheduled_ && due_ > latest) due_ = latest;
}

void ScheduledTask::Schedule(const char* reason) {
  ASSERT_CORE_LOCKED();
  FollowClockBack();
  reason_ = reason;
  if (scheduled_) return;
  if (seconds_clock() - last_run_ > static_cast<int32_t>(interval_)) {
    thread_->Alert();
    run_now_ = true;
  }
  due_ = last_run_ + interval_;
  scheduled_ = true;
}

void ScheduledTask::ScheduleSoon(const char* reason, int64_t gap) {
  ASSERT_CORE_LOCKED();
  if (gap >= interval_) {
    Schedule(reason);
    return;
  }
  FollowClockBack();
  reason_ = reason;
  // A run already pending (also the retry of a declined one) moves up.
  if (!scheduled_ || last_run_ + gap < due_) due_ = last_run_ + gap;
  scheduled_ = true;
  if (seconds_clock() - last_run_ >= gap && !run_now_) {
    thread_->Alert();
    run_now_ = true;
  }
}

void ScheduledTask::ScheduleAfter(const char* reason, int64_t gap_ms) {
  ASSERT_CORE_LOCKED();
  const int64_t at = last_run_ms_ + gap_ms;
  if (static_cast<int64_t>(get_milliseconds()) >= at) {
    ScheduleSoon(reason, 0);
    return;
  }
  // Also due at the next second-advancing turn, whichever comes first.
  ScheduleSoon(reason, 1);
  if (due_ms_ == 0 || at < due_ms_) due_ms_ = at;
  thread_->WakeBy(due_ms_);
  // A thread already asleep learns of the time at its next turn.
  thread_->Alert();
}

void ScheduledTask::RunIfImmediate() {
  if (!run_now_ && due_ms_ != 0 && scheduled_) {
    if (static_cast<int64_t>(get_milliseconds()) < due_ms_) {
      thread_->WakeBy(due_ms_);
      return;
    }
    run_now_ = true;
  }
  if (!run_now_) return;
  run_now_ = false;
  Run(false);
}

void ScheduledTask::RunIfDue() {
  FollowClockBack();
  if (!scheduled_ || seconds_clock() < due_) return;
  Run(true);
}

void ScheduledTask::Run(bool timer) {
  const int64_t previous = last_run_, previous_ms = last_run_ms_;
  last_run_ = seconds_clock();
  last_run_ms_ = static_cast<int64_t>(get_milliseconds());
  due_ = 0;
  due_ms_ = 0;
  scheduled_ = false;

  bool alive = true;
  alive_ = &alive;
  bool done = callback_ && callback_->Invoke();
  if (!alive) return;  // the callback destroyed this task
  alive_ = nullptr;

  if (done) {
    if (timer)
      log_debug(0x1, "ScheduledTask: \"%s\" invoked: timer, reason:%s", name_, reason_.c_str());
    else
      log_debug(0x1, "ScheduledTask: \"%s\" invoked: immediately, reason:%s", name_, reason_.c_str());
    return;
  }
  // Declined: keep the earlier last run, so that this attempt does not hold
  // back a later request, and try again in a second.
  last_run_ = previous;
  last_run_ms_ = previous_ms;
  due_ = seconds_clock() + 1;
  scheduled_ = true;
}
