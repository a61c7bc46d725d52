// The start-up handshake object (see StartupWait.h).
#include "shell/StartupWait.h"

#include <sys/time.h>

#include <cerrno>

#include "foundation/templates.h"

StartupWait::StartupWait() {
  // Both are created with default attributes; a failure is fatal at once, because every later lock
  // or wait would use an object that was never set up.
  qv_assert_fatal(pthread_mutex_init(&mutex_, nullptr) == 0);
  qv_assert_fatal(pthread_cond_init(&cond_, nullptr) == 0);
}

StartupWait::~StartupWait() {
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex_);
}

void StartupWait::lock() { qv_assert_fatal(pthread_mutex_lock(&mutex_) == 0); }
void StartupWait::unlock() { qv_assert_fatal(pthread_mutex_unlock(&mutex_) == 0); }
void StartupWait::signal() { qv_assert_fatal(pthread_cond_signal(&cond_) == 0); }
void StartupWait::broadcast() { qv_assert_fatal(pthread_cond_broadcast(&cond_) == 0); }

// The caller must hold mutex_: the wait releases it while blocked and takes it again before
// returning, so done() can be re-read safely after each wake-up.
int StartupWait::wait() {
  int rc = pthread_cond_wait(&cond_, &mutex_);
  qv_assert_fatal(rc == 0);
  return rc;
}

// The deadline is absolute and follows the wall clock: with now at 100 s and 250000 µs, and
// seconds 5, it is 105 s and 250000000 ns.
int StartupWait::timedwait(int64_t seconds) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct timespec until;
  until.tv_sec = now.tv_sec + static_cast<time_t>(seconds);
  until.tv_nsec = static_cast<long>(now.tv_usec) * 1000;
  int rc = pthread_cond_timedwait(&cond_, &mutex_, &until);
  qv_assert_fatal(rc == 0 || rc == ETIMEDOUT);
  return rc;
}
