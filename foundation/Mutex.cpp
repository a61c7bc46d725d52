// Locks and condition variables over POSIX threads. Timed waits use a
// CLOCK_MONOTONIC condition so that a change of the wall clock never stretches
// or cuts a time-out; under a FakeClock they wait in short real slices and
// compare against the fake time.
#include "foundation/Mutex.h"

#include <cerrno>
#include <ctime>

#include "foundation/Clock.h"
#include "foundation/templates.h"

namespace {

// Real time a waiter sleeps under a FakeClock before looking at the fake time
// again.
constexpr long kFakeSliceNs = 1000000;

// Fills an absolute CLOCK_MONOTONIC time one slice ahead, the form pthread_cond_timedwait needs
// for this condition's clock.
void fake_slice_deadline(timespec* ts) {
  clock_gettime(CLOCK_MONOTONIC, ts);
  ts->tv_nsec += kFakeSliceNs;
  // Carries whole seconds so tv_nsec stays below one billion: 999,500,000 plus 1,000,000 becomes
  // one more second and 500,000 ns.
  if (ts->tv_nsec >= 1000000000) {
    ts->tv_sec++;
    ts->tv_nsec -= 1000000000;
  }
}

// Zero means "not assigned yet" for this thread; the counter below starts at 1, so an assigned
// identifier is never 0, which RecursiveMutex uses as "no owner".
thread_local uint64_t t_thread_id = 0;
std::atomic<uint64_t> g_next_thread_id{1};

}  // namespace

uint64_t current_thread_id() {
  // Assigned lazily on a thread's first call and kept for that thread's lifetime.
  if (!t_thread_id) t_thread_id = g_next_thread_id.fetch_add(1);
  return t_thread_id;
}

// ---------------------------------------------------------------------------
// Mutex

Mutex::Mutex() { qv_assert_fatal(pthread_mutex_init(&m_, nullptr) == 0); }
Mutex::~Mutex() { pthread_mutex_destroy(&m_); }
// The locks themselves are pthread calls, which the thread-safety analysis
// cannot see; their annotations are on the declarations.
void Mutex::lock() NO_THREAD_SAFETY_ANALYSIS { qv_assert_fatal(pthread_mutex_lock(&m_) == 0); }
// A failed unlock, such as one by a thread that does not hold the lock, stops the process.
void Mutex::unlock() NO_THREAD_SAFETY_ANALYSIS { qv_assert_fatal(pthread_mutex_unlock(&m_) == 0); }
// Any nonzero result, a busy mutex included, is reported only as false.
bool Mutex::try_lock() NO_THREAD_SAFETY_ANALYSIS { return pthread_mutex_trylock(&m_) == 0; }

// ---------------------------------------------------------------------------
// RecursiveMutex

RecursiveMutex::RecursiveMutex() {
  pthread_mutexattr_t attr;
  qv_assert_fatal(pthread_mutexattr_init(&attr) == 0);
  // The recursive type lets the holding thread lock again without deadlocking; each lock needs its
  // own unlock.
  qv_assert_fatal(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0);
  qv_assert_fatal(pthread_mutex_init(&m_, &attr) == 0);
  pthread_mutexattr_destroy(&attr);
}

RecursiveMutex::~RecursiveMutex() { pthread_mutex_destroy(&m_); }

// Runs only after the system lock is held, so no other thread writes owner and depth at the same
// time; a nested lock just stores the same owner again.
void RecursiveMutex::note_locked() {
  depth_.fetch_add(1, std::memory_order_relaxed);
  owner_.store(current_thread_id(), std::memory_order_relaxed);
}

void RecursiveMutex::lock() NO_THREAD_SAFETY_ANALYSIS {
  qv_assert_fatal(pthread_mutex_lock(&m_) == 0);
  note_locked();
}

bool RecursiveMutex::try_lock() NO_THREAD_SAFETY_ANALYSIS {
  if (pthread_mutex_trylock(&m_) != 0) return false;
  note_locked();
  return true;
}

// The ownership test comes first, so an unlock by a thread without the lock leaves the system
// mutex untouched.
void RecursiveMutex::unlock() NO_THREAD_SAFETY_ANALYSIS {
  if (!is_owned_by_current_thread()) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  // fetch_sub returns the old depth; an old depth of 1 means this unlock frees the lock, so the
  // owner is cleared before the system mutex is released.
  if (depth_.fetch_sub(1, std::memory_order_relaxed) <= 1) owner_.store(0, std::memory_order_relaxed);
  qv_assert_fatal(pthread_mutex_unlock(&m_) == 0);
}

bool RecursiveMutex::is_owned_by_current_thread() const {
  // Another thread can never hold this thread's identifier, so a stale depth or owner seen on a
  // racing read still gives false for a thread that does not hold the lock.
  return depth_.load(std::memory_order_relaxed) >= 1 && owner_.load(std::memory_order_relaxed) == current_thread_id();
}

// ---------------------------------------------------------------------------
// ConditionVariable

ConditionVariable::ConditionVariable() {
  pthread_condattr_t attr;
  qv_assert_fatal(pthread_condattr_init(&attr) == 0);
  // Deadlines for this condition are read on the monotonic clock, so changing the wall clock does
  // not move them.
  qv_assert_fatal(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0);
  qv_assert_fatal(pthread_cond_init(&c_, &attr) == 0);
  pthread_condattr_destroy(&attr);
}

ConditionVariable::~ConditionVariable() { pthread_cond_destroy(&c_); }

void ConditionVariable::signal() { pthread_cond_signal(&c_); }
void ConditionVariable::broadcast() { pthread_cond_broadcast(&c_); }

void ConditionVariable::wait(Mutex& m) { pthread_cond_wait(&c_, m.native()); }

// Returns false only when the deadline has passed; true means the caller should test its condition
// again.
bool ConditionVariable::timed_wait(pthread_mutex_t* m, uint64_t deadline_us) {
  // A deadline already reached returns at once without waiting or releasing the mutex.
  if (get_microseconds64() >= deadline_us) return false;
  timespec ts;
  if (clock_is_fake()) {
    fake_slice_deadline(&ts);
    int rc = pthread_cond_timedwait(&c_, m, &ts);
    if (rc != 0 && rc != ETIMEDOUT) assert_failed(__FILE__, __LINE__);
    // Under a fake clock each call waits at most one real slice, then decides by the fake time
    // alone, whether or not it was signalled.
    return get_microseconds64() < deadline_us;
  }
  int64_t sec = 0, nsec = 0;
  clock_monotonic_deadline(deadline_us, &sec, &nsec);
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(nsec);
  int rc = pthread_cond_timedwait(&c_, m, &ts);
  // Only a time-out counts as false; any other error is reported but treated as a wake-up.
  if (rc == ETIMEDOUT) return false;
  if (rc != 0) assert_failed(__FILE__, __LINE__);
  return true;
}

bool ConditionVariable::wait_until(Mutex& m, uint64_t deadline_us) { return timed_wait(m.native(), deadline_us); }

bool ConditionVariable::wait_ms(Mutex& m, int64_t ms) {
  // A negative time makes the deadline "now", so the call returns false at once; the upper clamp
  // keeps the microsecond sum bounded.
  if (ms < 0) ms = 0;
  if (ms > kMaxWaitMs) ms = kMaxWaitMs;
  return timed_wait(m.native(), get_microseconds64() + static_cast<uint64_t>(ms) * 1000);
}

void ConditionVariable::wait(RecursiveMutex& m) {
  // A deeper hold cannot be waited on, because the system wait releases only one level and the
  // lock would stay held by this thread.
  if (m.depth() != 1 || !m.is_owned_by_current_thread()) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  uint64_t owner = m.owner_.load(std::memory_order_relaxed);
  // Cleared during the wait, so a thread that takes the lock meanwhile counts from depth 0 and its
  // unlock clears the owner again; the values are restored after the system wait holds the mutex
  // again.
  m.depth_.store(0, std::memory_order_relaxed);
  m.owner_.store(0, std::memory_order_relaxed);
  pthread_cond_wait(&c_, m.native());
  m.owner_.store(owner, std::memory_order_relaxed);
  m.depth_.store(1, std::memory_order_relaxed);
}

bool ConditionVariable::wait_until(RecursiveMutex& m, uint64_t deadline_us) {
  if (m.depth() != 1 || !m.is_owned_by_current_thread()) {
    assert_failed(__FILE__, __LINE__);
    return false;
  }
  // The same bookkeeping as the untimed wait, restored whether the wait timed out or was woken.
  uint64_t owner = m.owner_.load(std::memory_order_relaxed);
  m.depth_.store(0, std::memory_order_relaxed);
  m.owner_.store(0, std::memory_order_relaxed);
  bool woken = timed_wait(m.native(), deadline_us);
  m.owner_.store(owner, std::memory_order_relaxed);
  m.depth_.store(1, std::memory_order_relaxed);
  return woken;
}
