// Thread creation for the whole core: every thread gets a stack of at least
// 500,000 bytes. `Thread` is the joinable wrapper with a start handshake (the
// handle is stored before the body runs) and an optional stop request;
// create_detached_thread serves short-lived workers.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

using ThreadId = pthread_t;
using ThreadProc = void* (*)(void*);

// The minimum stack size of every thread the core creates.
constexpr int64_t kMinThreadStackSize = 500000;
inline int64_t get_stack_size() { return kMinThreadStackSize; }

// Creates a joinable thread; its stack is the system default or 500,000 bytes,
// whichever is larger. 0, or the system error.
int create_thread(ThreadId* id, ThreadProc fn, void* arg);
bool create_joinable_thread(ThreadProc fn, void* arg, ThreadId* id);
// Creates the thread and detaches it; the creation error (0 when started).
int create_detached_thread(ThreadProc fn, void* arg, ThreadId* id = nullptr);

// Sleeps (follows a FakeClock: returns once the fake time has moved on).
void sleep_ms(int64_t milliseconds);

class Thread {
 public:
  using StopRequest = void (*)(Thread*);

  Thread() : Thread(nullptr) {}
  explicit Thread(StopRequest stop_request);
  // A thread still running when its wrapper goes is reported and detached.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts fn(arg). False when the system refused (running is then false;
  // started stays set until join). The identifier goes to `id` when given.
  bool start(ThreadProc fn, void* arg, ThreadId* id = nullptr);
  // Asks the owner's stop request to end the thread (when started).
  void request_stop();
  // Clears started; waits for the system thread when one exists, then clears
  // the handle and running. The join's error, 0 when nothing was running.
  int join();

  bool is_started() const { return started_; }
  ThreadId handle() const { return handle_; }

  // Set by start, cleared by join. Thread bodies may test it to know whether
  // to go on, and a stop path may clear it before joining: join still waits
  // for the system thread.
  std::atomic<bool> running{false};

 private:
  bool started_ = false;
  bool has_thread_ = false;
  ThreadId handle_{};
  StopRequest stop_request_;
};
