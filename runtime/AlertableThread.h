// The base of the core's long-lived worker threads: a thread body, an
// automatic-reset alert event that wakes the body from its wait, and a stop
// flag that ends it.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/Thread.h"

struct Event;

class AlertableThread {
 public:
  AlertableThread();
  virtual ~AlertableThread();
  AlertableThread(const AlertableThread&) = delete;
  AlertableThread& operator=(const AlertableThread&) = delete;

  // The thread body; the base returns 0 at once.
  virtual int Run();
  // Starts a thread through `handle` that runs Run on this object. False
  // when the system refused.
  virtual bool Start(Thread* handle);
  // When the handle's thread runs: marks it not running, sets the stop flag,
  // raises the alert event and waits for the thread to end.
  virtual void Stop(Thread* handle);
  // Wakes the body from its wait.
  void Alert();

  bool IsStopping() const { return stop_.load(std::memory_order_acquire); }
  ThreadId thread_id() const { return thread_id_; }

 protected:
  ThreadId thread_id_{};
  Event* alert_event_ = nullptr;
  std::atomic<bool> stop_{false};
  // The seconds clock at construction; the sync thread keeps its last
  // seconds tick here.
  int64_t time_ = 0;

 private:
  static void* ThreadMain(void* self);
};
