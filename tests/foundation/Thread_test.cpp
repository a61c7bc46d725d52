// Thread creation: the minimum stack, the start handshake, join and the stop
// request.
#include "foundation/Thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "foundation/qvlog.h"
#include "tests/foundation/thread_support.h"

namespace {

// The calling thread's real stack size as the system reports it.
size_t own_stack_size() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

void* record_stack(void* out) {
  static_cast<std::atomic<size_t>*>(out)->store(own_stack_size());
  return nullptr;
}

// Changes the process's default thread stack for the life of the object.
class DefaultStack {
 public:
  explicit DefaultStack(size_t size) {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size);
    ok_ = pthread_setattr_default_np(&attr) == 0;
    pthread_attr_destroy(&attr);
  }
  ~DefaultStack() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  bool ok() const { return ok_; }

 private:
  pthread_attr_t saved_;
  bool ok_ = false;
};

enum class Route { kCreate, kDetached, kWrapper };

size_t stack_of_new_thread(Route route) {
  std::atomic<size_t> size{0};
  ThreadId id{};
  switch (route) {
    case Route::kCreate:
      EXPECT_EQ(create_thread(&id, record_stack, &size), 0);
      pthread_join(id, nullptr);
      break;
    case Route::kDetached:
      EXPECT_EQ(create_detached_thread(record_stack, &size), 0);
      EXPECT_TRUE(spin_until([&] { return size.load() != 0; }));
      break;
    case Route::kWrapper: {
      Thread t;
      EXPECT_TRUE(t.start(record_stack, &size));
      EXPECT_EQ(t.join(), 0);
      break;
    }
  }
  return size.load();
}

}  // namespace

TEST(Thread, StackIsAtLeastTheMinimumOnEveryRoute) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (Route route : {Route::kCreate, Route::kDetached, Route::kWrapper}) {
    SCOPED_TRACE(static_cast<int>(route));
    {
      // A small default is raised to the minimum, in whole pages.
      DefaultStack small(256 * 1024);
      ASSERT_TRUE(small.ok());
      size_t got = stack_of_new_thread(route);
      EXPECT_GE(got, static_cast<size_t>(kMinThreadStackSize));
      EXPECT_LT(got, static_cast<size_t>(kMinThreadStackSize) + page);
    }
    {
      // A larger default is kept (the system may hand out a larger cached
      // stack, never a smaller one).
      DefaultStack large(4 * 1024 * 1024);
      ASSERT_TRUE(large.ok());
      EXPECT_GE(stack_of_new_thread(route), 4u * 1024 * 1024);
    }
  }
}

namespace {

struct HandshakeProbe {
  Thread* thread;
  std::atomic<bool> handle_matched{false};
};

void* check_handle(void* p) {
  auto* probe = static_cast<HandshakeProbe*>(p);
  // The creator stores the handle before the body runs.
  probe->handle_matched = pthread_equal(probe->thread->handle(), pthread_self()) != 0;
  return nullptr;
}

std::atomic<int> g_stop_requests{0};
void count_stop(Thread*) { g_stop_requests++; }

}  // namespace

TEST(Thread, HandleIsStoredBeforeTheBodyRuns) {
  for (int round = 0; round < 20; round++) {
    Thread t;
    HandshakeProbe probe{&t};
    ThreadId id{};
    ASSERT_TRUE(t.start(check_handle, &probe, &id));
    EXPECT_TRUE(pthread_equal(id, t.handle()));
    EXPECT_EQ(t.join(), 0);
    EXPECT_TRUE(probe.handle_matched.load());
    EXPECT_FALSE(t.running.load());
    EXPECT_FALSE(t.is_started());
  }
}

TEST(Thread, JoinAndStopRequestLifecycle) {
  g_stop_requests = 0;
  Thread idle(count_stop);
  idle.request_stop();  // not started: the stop request is not called
  EXPECT_EQ(g_stop_requests.load(), 0);
  EXPECT_EQ(idle.join(), 0);
  EXPECT_FALSE(idle.is_started());

  // A body that runs until its stop request clears the run flag; join waits
  // for it even though the flag is already clear.
  struct Body {
    static void* run(void* p) {
      auto* t = static_cast<Thread*>(p);
      while (t->running.load()) sched_yield();
      return nullptr;
    }
    static void stop(Thread* t) {
      g_stop_requests++;
      t->running.store(false);
    }
  };
  Thread worker(Body::stop);
  ASSERT_TRUE(worker.start(Body::run, &worker));
  EXPECT_TRUE(worker.is_started());
  worker.request_stop();
  EXPECT_EQ(g_stop_requests.load(), 1);
  EXPECT_EQ(worker.join(), 0);
  EXPECT_EQ(worker.join(), 0);  // nothing left to join
}

TEST(Thread, FailedCreationLeavesNothingToJoin) {
  // A default stack no system can map makes every creation fail.
  DefaultStack impossible(size_t{1} << 50);
  ASSERT_TRUE(impossible.ok());
  std::atomic<size_t> unused{0};
  Thread t;
  EXPECT_FALSE(t.start(record_stack, &unused));
  EXPECT_FALSE(t.running.load());
  EXPECT_TRUE(t.is_started());  // until join
  EXPECT_EQ(t.join(), 0);
  EXPECT_FALSE(t.is_started());
  ThreadId id{};
  EXPECT_NE(create_detached_thread(record_stack, &unused, &id), 0);
  EXPECT_FALSE(create_joinable_thread(record_stack, &unused, &id));
  EXPECT_EQ(unused.load(), 0u);
}
