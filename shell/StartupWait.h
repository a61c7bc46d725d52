// The object through which the shell's main thread waits for the core to
// come up: a mutex, a condition and a "done" counter, handed to the core
// main as its start signal (getMutex, getCond, getDone). The waiting side
// locks, starts the core and waits while done is 0; the core adds 1 to done
// under the mutex and signals once it is up. A failing mutex or condition
// call is a fatal internal error.
#pragma once

#include <pthread.h>

#include <cstdint>

class StartupWait {
 public:
  StartupWait();
  ~StartupWait();
  StartupWait(const StartupWait&) = delete;
  StartupWait& operator=(const StartupWait&) = delete;

  pthread_mutex_t* getMutex() { return &mutex_; }
  pthread_cond_t* getCond() { return &cond_; }
  int* getDone() { return &done_; }

  void lock();
  void unlock();
  void signal();
  void broadcast();
  // Both wait with the mutex held and return 0, or ETIMEDOUT when
  // timedwait's seconds (from the wall clock now) ran out.
  int wait();
  int timedwait(int64_t seconds);

  // Read and changed with the mutex held.
  int done() const { return done_; }
  void setDone(int done) { done_ = done; }

 private:
  pthread_mutex_t mutex_;
  pthread_cond_t cond_;
  int done_ = 0;
};
