// Thread creation with the minimum stack size, the joinable Thread wrapper
// with its start handshake, and sleeping on the process clock.
#include "foundation/Thread.h"

#include <poll.h>
#include <unistd.h>

#include "foundation/Clock.h"
#include "foundation/Mutex.h"
#include "foundation/templates.h"

namespace {

// The minimum in whole pages: the system trims a size that is not a page
// multiple down to its own alignment, which would leave less than asked.
size_t min_stack_bytes() {
  long page = sysconf(_SC_PAGESIZE);
  size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
  return (static_cast<size_t>(kMinThreadStackSize) + p - 1) / p * p;
}

}  // namespace

int create_thread(ThreadId* id, ThreadProc fn, void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    assert_failed(__FILE__, __LINE__);
    return pthread_create(id, nullptr, fn, arg);
  }
  pthread_attr_t* use = nullptr;
  size_t size = 0;
  if (pthread_attr_getstacksize(&attr, &size) != 0) {
    assert_failed(__FILE__, __LINE__);
  } else if (size < static_cast<size_t>(kMinThreadStackSize)) {
    if (pthread_attr_setstacksize(&attr, min_stack_bytes()) != 0)
      assert_failed(__FILE__, __LINE__);
    else
      use = &attr;
  }
  int rc = pthread_create(id, use, fn, arg);
  pthread_attr_destroy(&attr);
  return rc;
}

bool create_joinable_thread(ThreadProc fn, void* arg, ThreadId* id) {
  ThreadId tid{};
  bool ok = create_thread(&tid, fn, arg) == 0;
  if (ok && id) *id = tid;
  return ok;
}

int create_detached_thread(ThreadProc fn, void* arg, ThreadId* id) {
  ThreadId tid{};
  int rc = create_thread(&tid, fn, arg);
  if (rc != 0) return rc;
  pthread_detach(tid);
  if (id) *id = tid;
  return 0;
}

void sleep_ms(int64_t milliseconds) {
  if (milliseconds <= 0) return;
  if (milliseconds > kMaxWaitMs) milliseconds = kMaxWaitMs;
  uint64_t until = get_microseconds64() + static_cast<uint64_t>(milliseconds) * 1000;
  for (;;) {
    uint64_t now = get_microseconds64();
    if (now >= until) return;
    // Under a FakeClock look again every real millisecond; the rest of the
    // time in one wait (a FakeClock that goes away mid-sleep hands over to
    // the real clock, which continues from the fake reading).
    int64_t left_ms = static_cast<int64_t>((until - now + 999) / 1000);
    if (left_ms > 0x7FFFFFFF) left_ms = 0x7FFFFFFF;
    poll(nullptr, 0, clock_is_fake() ? 1 : static_cast<int>(left_ms));
  }
}

// ---------------------------------------------------------------------------
// Thread

namespace {

struct StartRecord {
  ThreadProc fn;
  void* arg;
  Mutex mutex;
};

void* thread_trampoline(void* p) {
  StartRecord* rec = static_cast<StartRecord*>(p);
  // Wait until the creator has stored the handle.
  rec->mutex.lock();
  rec->mutex.unlock();
  ThreadProc fn = rec->fn;
  void* arg = rec->arg;
  delete rec;
  return fn(arg);
}

}  // namespace

Thread::Thread(StopRequest stop_request) : stop_request_(stop_request) {}

Thread::~Thread() {
  if (has_thread_) {
    assert_failed(__FILE__, __LINE__);
    pthread_detach(handle_);
  }
}

bool Thread::start(ThreadProc fn, void* arg, ThreadId* id) {
  if (started_ || running.load() || has_thread_) {
    assert_failed(__FILE__, __LINE__);
    if (has_thread_) pthread_detach(handle_);  // the old thread is not waited for
    has_thread_ = false;
  }
  started_ = true;
  running.store(true);
  StartRecord* rec = new StartRecord{fn, arg, {}};
  rec->mutex.lock();
  ThreadId tid{};
  int rc = create_thread(&tid, thread_trampoline, rec);
  if (rc == 0) {
    handle_ = tid;
    has_thread_ = true;
    if (id) *id = tid;
  }
  rec->mutex.unlock();
  if (rc != 0) {
    delete rec;
    running.store(false);
    return false;
  }
  return true;
}

void Thread::request_stop() {
  if (started_ && stop_request_) stop_request_(this);
}

int Thread::join() {
  started_ = false;
  int rc = 0;
  if (has_thread_) {
    rc = pthread_join(handle_, nullptr);
    has_thread_ = false;
    handle_ = ThreadId{};
  }
  running.store(false);
  return rc;
}
