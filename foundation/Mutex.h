// Locks and condition variables of the core: a plain mutex, the recursive
// mutex that records its owner thread and depth (the core lock and the network
// lock are built on it), a scoped guard, and a condition variable whose timed
// waits run on the monotonic clock of foundation/Clock.h (a FakeClock moves
// them too). The mutexes are capabilities of the thread-safety analysis
// (ThreadAnnotations.h): a field GUARDED_BY one is checked at compile time.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "foundation/ThreadAnnotations.h"

// An identifier of the calling thread, never 0.
uint64_t current_thread_id();

class CAPABILITY("mutex") Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE();
  void unlock() RELEASE();
  bool try_lock() TRY_ACQUIRE(true);
  pthread_mutex_t* native() { return &m_; }

 private:
  pthread_mutex_t m_;
};

// A system mutex of the recursive type. The owner and the depth are kept
// beside it so that code can check that it runs under the lock.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex();
  ~RecursiveMutex();
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE();
  // Unlocking a mutex the calling thread does not hold is reported and ignored.
  void unlock() RELEASE();
  bool try_lock() TRY_ACQUIRE(true);
  // True when the calling thread holds the lock (depth at least 1).
  bool is_owned_by_current_thread() const;
  // How many times the owner holds it; 0 when free. Exact only for the owner.
  int32_t depth() const { return depth_.load(std::memory_order_relaxed); }
  pthread_mutex_t* native() { return &m_; }

 private:
  friend class ConditionVariable;
  void note_locked();

  pthread_mutex_t m_;
  std::atomic<uint64_t> owner_{0};
  std::atomic<int32_t> depth_{0};
};

template <typename M>
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~ScopedLock() RELEASE() { m_.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  M& m_;
};

// Waits release the given mutex while they wait and hold it again when they
// return; wake-ups may be spurious, so callers test their condition in a loop.
// A RecursiveMutex must be held exactly once by the waiter (a deeper hold is
// reported and the wait returns at once).
class ConditionVariable {
 public:
  ConditionVariable();
  ~ConditionVariable();
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  void signal();
  void broadcast();

  void wait(Mutex& m) REQUIRES(m);
  void wait(RecursiveMutex& m) REQUIRES(m);
  // Deadline in get_microseconds64() terms; false once it has passed.
  bool wait_until(Mutex& m, uint64_t deadline_us) REQUIRES(m);
  bool wait_until(RecursiveMutex& m, uint64_t deadline_us) REQUIRES(m);
  // Relative form: false when `ms` milliseconds passed without a wake-up.
  bool wait_ms(Mutex& m, int64_t ms) REQUIRES(m);

 private:
  bool timed_wait(pthread_mutex_t* m, uint64_t deadline_us);
  pthread_cond_t c_;
};
