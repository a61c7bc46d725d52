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

void ScheduledTask::RunIfImmediate() {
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
  int64_t previous = last_run_;
  last_run_ = seconds_clock();
  due_ = 0;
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
  due_ = seconds_clock() + 1;
  scheduled_ = true;
}
