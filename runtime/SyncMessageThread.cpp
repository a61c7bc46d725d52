// The sync thread's queue and loop.
#include "runtime/SyncMessageThread.h"

#include <algorithm>
#include <atomic>

#include "foundation/Clock.h"
#include "foundation/Event.h"
#include "foundation/templates.h"
#include "runtime/CoreLock.h"
#include "runtime/ScheduledTask.h"

namespace {

// The longest the thread sleeps when nothing wakes it.
constexpr int64_t kTurnWaitMs = 1000;
// How long after a new second of the wall clock the idle thread wakes: the
// timer may fire a little early, and a turn that still sees the old second
// would only sleep again.
constexpr int64_t kSecondMarginMs = 2;

// The wait of an idle turn: its only work due without an alert (the tasks'
// timers and the seconds tick) comes with the next second of the seconds
// clock, so the thread sleeps until just past it. Posts, tasks asked to run
// now and finished disk jobs alert the thread and end the wait at once.
int64_t turn_wait_ms() {
  int64_t seconds = 0, microseconds = 0;
  if (get_time_of_day(&seconds, &microseconds) != 0) return kTurnWaitMs;
  const int64_t to_next_second = (1000000 - microseconds + 999) / 1000;
  return std::min(to_next_second + kSecondMarginMs, kTurnWaitMs);
}

std::atomic<SyncMessageThread*> g_instance{nullptr};

SyncThreadHost g_no_host;

}  // namespace

SyncMessageThread::SyncMessageThread() = default;

SyncMessageThread::~SyncMessageThread() = default;

SyncMessageThread* SyncMessageThread::Instance() {
  static SyncMessageThread* instance = [] {
    auto* t = new SyncMessageThread;
    g_instance.store(t, std::memory_order_release);
    return t;
  }();
  return instance;
}

SyncMessageThread* SyncMessageThread::ExistingInstance() { return g_instance.load(std::memory_order_acquire); }

void SyncMessageThread::PostMessage(SyncThreadMessage* message) {
  if (!message) return;
  SyncMessageThread* t = ExistingInstance();
  if (!t) {
    delete message;
    return;
  }
  t->Post(message);
}

void SyncMessageThread::Post(SyncThreadMessage* message) {
  if (!message) return;
  std::unique_ptr<SyncThreadMessage> owned(message);
  {
    ScopedLock<RecursiveMutex> lock(queue_mutex_);
    // Tested under the queue mutex: the loop drops what is pending after it
    // has seen the flag, so nothing slips in behind that last drop.
    if (!IsStopping()) pending_.push_back(std::move(owned));
  }
  // A refused message is destroyed here, outside the queue mutex: its
  // destructor may take the network lock, which posters on the network thread
  // hold while they take the queue mutex.
  if (owned) return;
  Alert();
}

bool SyncMessageThread::Start(Thread* handle) {
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
    assert_failed(__FILE__, __LINE__);
    return false;
  }
  stop_.store(false, std::memory_order_release);
  if (AlertableThread::Start(handle)) return true;
  running_.store(false, std::memory_order_release);
  return false;
}

void SyncMessageThread::Stop(Thread* handle) {
  if (!handle->running.load()) return;
  AlertableThread::Stop(handle);
  running_.store(false, std::memory_order_release);
}

int SyncMessageThread::Run() {
  SyncThreadHost* host = host_ ? host_ : &g_no_host;
  if (completions_.register_owner) completion_key_ = static_cast<int32_t>(completions_.register_owner(alert_event_));
  for (uint64_t until = get_milliseconds() + load_delay_ms_, now = get_milliseconds();
       load_delay_ms_ && !IsStopping() && now < until; now = get_milliseconds())
    RunMessagesOnly(static_cast<int64_t>(until - now));
  host->LoadState();
  {
    CoreLock lock;
    host->SecondsTick();
    time_ = seconds_clock();
  }

  while (!IsStopping()) Turn();

  std::vector<std::unique_ptr<SyncThreadMessage>> dropped;
  {
    ScopedLock<RecursiveMutex> lock(queue_mutex_);
    dropped.swap(pending_);
  }
  dropped.clear();  // destroyed unexecuted, outside the queue mutex
  {
    CoreLock lock;
    tasks_.clear();  // the tasks belong to their owners
  }
  if (completion_key_ != -1 && completions_.unregister_owner)
    completions_.unregister_owner(static_cast<uint32_t>(completion_key_));
  completion_key_ = -1;
  return 0;
}

void SyncMessageThread::RunMessagesOnly(int64_t wait_ms) {
  WaitForEvent(alert_event_, wait_ms);
  std::vector<std::unique_ptr<SyncThreadMessage>> taken;
  {
    ScopedLock<RecursiveMutex> lock(queue_mutex_);
    taken.swap(pending_);
  }
  CoreLock lock;
  for (auto& message : taken) message->Execute();
  taken.clear();
}

void SyncMessageThread::Turn() {
  SyncThreadHost* host = host_ ? host_ : &g_no_host;
  int64_t wait_ms = turn_wait_ms();
  // A task's wish is taken once: a task whose time has not come yet when it
  // is looked at asks again.
  if (const int64_t wake_by = wake_by_ms_.exchange(0)) {
    const int64_t now_ms = static_cast<int64_t>(get_milliseconds());
    wait_ms = std::min(wait_ms, std::max<int64_t>(wake_by - now_ms, 0));
  }
  WaitForEvent(alert_event_, wait_ms);

  std::vector<std::unique_ptr<SyncThreadMessage>> taken;
  {
    ScopedLock<RecursiveMutex> lock(queue_mutex_);
    taken.swap(pending_);
  }

  CoreLock lock;
  if (completion_key_ != -1 && completions_.run_completed)
    completions_.run_completed(static_cast<uint32_t>(completion_key_));
  host->BeginTurn();
  for (auto& message : taken) message->Execute();

  // A callback may create or destroy tasks: the walks index the array,
  // measure it again at every step, and RemoveTask moves the position back
  // when a task at or before it goes, so no task is skipped.
  for (walk_ = 0; walk_ < static_cast<int64_t>(tasks_.size()); walk_++)
    tasks_[static_cast<size_t>(walk_)]->RunIfImmediate();
  walk_ = -1;

  // The seconds clock is wall time: a clock set back (by the user, or a time
  // service correcting it) starts a new second too, or nothing would run
  // again until it caught up with the second it left. The thread reads the
  // clock afresh: it wakes for the new second, which the network thread's own
  // once-a-second turn may not have noted yet.
  int64_t now = seconds_clock_refresh();
  if (now != time_) {
    for (walk_ = 0; walk_ < static_cast<int64_t>(tasks_.size()); walk_++)
      tasks_[static_cast<size_t>(walk_)]->RunIfDue();
    walk_ = -1;
    host->SecondsTick();  // one tick however many seconds passed
    time_ = now;
  }
  host->EndTurn();
  taken.clear();
}

void SyncMessageThread::WakeBy(int64_t ms) {
  int64_t current = wake_by_ms_.load();
  while ((current == 0 || ms < current) && !wake_by_ms_.compare_exchange_weak(current, ms)) {
  }
}

void SyncMessageThread::AddTask(ScheduledTask* task) {
  ASSERT_CORE_LOCKED();
  tasks_.push_back(task);
}

void SyncMessageThread::RemoveTask(ScheduledTask* task) {
  ASSERT_CORE_LOCKED();
  auto it = std::find(tasks_.begin(), tasks_.end(), task);
  if (it == tasks_.end()) return;
  int64_t index = it - tasks_.begin();
  tasks_.erase(it);
  if (index <= walk_) walk_--;
}
