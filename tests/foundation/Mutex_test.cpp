// The recursive mutex's owner and depth, and condition waits that release a
// recursive mutex held once.
#include "foundation/Mutex.h"

#include <gtest/gtest.h>

#include <atomic>

#include "foundation/Clock.h"
#include "foundation/Thread.h"
#include "foundation/qvlog.h"
#include "tests/foundation/thread_support.h"

namespace {

struct Shared {
  RecursiveMutex mutex;
  ConditionVariable cv;
  std::atomic<bool> other_saw_owned{true};
  std::atomic<bool> other_locked{false};
  bool flag = false;
};

void* probe_from_other_thread(void* p) {
  auto* s = static_cast<Shared*>(p);
  s->other_saw_owned = s->mutex.is_owned_by_current_thread();
  s->other_locked = s->mutex.try_lock();
  if (s->other_locked) s->mutex.unlock();
  return nullptr;
}

}  // namespace

TEST(RecursiveMutex, OwnerAndDepth) {
  Shared s;
  EXPECT_FALSE(s.mutex.is_owned_by_current_thread());
  s.mutex.lock();
  s.mutex.lock();
  EXPECT_EQ(s.mutex.depth(), 2);
  EXPECT_TRUE(s.mutex.is_owned_by_current_thread());

  // Another thread is not the owner and cannot take it.
  Thread t;
  ASSERT_TRUE(t.start(probe_from_other_thread, &s));
  t.join();
  EXPECT_FALSE(s.other_saw_owned.load());
  EXPECT_FALSE(s.other_locked.load());

  s.mutex.unlock();
  EXPECT_EQ(s.mutex.depth(), 1);
  EXPECT_TRUE(s.mutex.is_owned_by_current_thread());
  s.mutex.unlock();
  EXPECT_EQ(s.mutex.depth(), 0);
  EXPECT_FALSE(s.mutex.is_owned_by_current_thread());

  // Unlocking a mutex that is not held is reported and changes nothing.
  uint64_t reports = assert_failed_count();
  s.mutex.unlock();
  EXPECT_EQ(assert_failed_count(), reports + 1);
  EXPECT_EQ(s.mutex.depth(), 0);

  // Free again: the other thread takes it.
  Thread t2;
  ASSERT_TRUE(t2.start(probe_from_other_thread, &s));
  t2.join();
  EXPECT_TRUE(s.other_locked.load());
}

namespace {

void* set_flag_under_lock(void* p) {
  auto* s = static_cast<Shared*>(p);
  ScopedLock<RecursiveMutex> lock(s->mutex);
  s->flag = true;
  s->cv.broadcast();
  return nullptr;
}

}  // namespace

TEST(ConditionVariable, WaitReleasesARecursiveMutexHeldOnce) {
  Shared s;
  s.mutex.lock();
  Thread t;
  ASSERT_TRUE(t.start(set_flag_under_lock, &s));
  while (!s.flag) s.cv.wait(s.mutex);
  EXPECT_EQ(s.mutex.depth(), 1);
  EXPECT_TRUE(s.mutex.is_owned_by_current_thread());
  s.mutex.unlock();
  t.join();

  // Held twice: the wait would not release it, so it is refused.
  s.mutex.lock();
  s.mutex.lock();
  uint64_t reports = assert_failed_count();
  EXPECT_FALSE(s.cv.wait_until(s.mutex, get_microseconds64() + 1000000));
  EXPECT_EQ(assert_failed_count(), reports + 1);
  EXPECT_EQ(s.mutex.depth(), 2);
  s.mutex.unlock();
  s.mutex.unlock();
}

TEST(ConditionVariable, TimedWaitEndsWhenTheFakeClockPassesTheDeadline) {
  FakeClock clock;
  Mutex m;
  ConditionVariable cv;
  std::atomic<bool> done{false};
  struct Ctx {
    Mutex* m;
    ConditionVariable* cv;
    std::atomic<bool>* done;
  } ctx{&m, &cv, &done};
  Thread t;
  ASSERT_TRUE(t.start(
      [](void* p) -> void* {
        auto* c = static_cast<Ctx*>(p);
        uint64_t deadline = get_microseconds64() + 5000000;
        ScopedLock<Mutex> lock(*c->m);
        while (c->cv->wait_until(*c->m, deadline)) {
        }
        c->done->store(true);
        return nullptr;
      },
      &ctx));
  ASSERT_TRUE(spin_until([&] {
    clock.advance_ms(250);
    return done.load();
  }));
  t.join();
}
