// A sync thread of its own for a test: started on a fake clock, with a host
// that counts seconds ticks, and a barrier that returns once every turn begun
// before it has finished (messages, tasks and the tick included); or the
// process's sync thread, started once for every test of the program.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/Clock.h"
#include "runtime/SyncMessageThread.h"

// One-shot signal with a real-time bound, so that a broken test fails
// instead of hanging (the fake clock does not move real waits).
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(30), [this] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> g(m_);
    return open_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits (yielding, real time bounded) until the thread's stop flag is up.
inline bool spin_until_stopping(const SyncMessageThread& t) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!t.IsStopping()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

class CountingHost : public SyncThreadHost {
 public:
  void SecondsTick() override { ticks++; }
  std::atomic<int> ticks{0};
};

// Opens its latch when executed.
class LatchMessage : public SyncThreadMessage {
 public:
  explicit LatchMessage(Latch* latch) : latch_(latch) {}
  void Execute() override { latch_->Open(); }

 private:
  Latch* latch_;
};

// Holds the sync thread inside its turn until released.
class BlockingMessage : public SyncThreadMessage {
 public:
  BlockingMessage(Latch* entered, Latch* release) : entered_(entered), release_(release) {}
  void Execute() override {
    entered_->Open();
    release_->Wait();
  }

 private:
  Latch* entered_;
  Latch* release_;
};

struct TestSyncThread {
  FakeClock clock;
  CountingHost host;
  SyncMessageThread thread;
  Thread handle;

  TestSyncThread() { thread.SetHost(&host); }
  ~TestSyncThread() { thread.Stop(&handle); }

  void Start() { ASSERT_TRUE(thread.Start(&handle)); }

  // A message runs before the tasks and the tick of its turn, so a second
  // message, posted once the first has run, proves that turn has ended.
  void Barrier() {
    for (int i = 0; i < 2; i++) {
      Latch latch;
      thread.Post(new LatchMessage(&latch));
      ASSERT_TRUE(latch.Wait());
    }
  }
};

// The process's sync thread (SyncMessageThread::Instance(), where the code
// under test posts) is shared by the fixtures of one test program: some need
// it running and leave it so until the program ends, others run it for one
// test with a host and completions of their own. Every start goes through
// these, so it is never started under its own running loop nor left with a
// host that went with its test.
namespace process_sync_thread {

inline Thread& handle() {
  struct Running : ::testing::Environment {
    Thread handle;
    // At the end of the program whatever runs stops.
    void TearDown() override { SyncMessageThread::Instance()->Stop(&handle); }
  };
  static Running* running = [] {
    auto* r = new Running;
    ::testing::AddGlobalTestEnvironment(r);
    return r;
  }();
  return running->handle;
}

// Runs it for one test with `host` and `completions`; a run an earlier test
// left stops first. Release() ends it.
inline void Own(SyncThreadHost* host, const SyncThreadCompletions& completions) {
  SyncMessageThread* t = SyncMessageThread::Instance();
  t->Stop(&handle());
  t->SetHost(host);
  t->SetCompletions(completions);
  ASSERT_TRUE(t->Start(&handle()));
}

inline void Release() {
  SyncMessageThread* t = SyncMessageThread::Instance();
  t->Stop(&handle());
  t->SetHost(nullptr);
  t->SetCompletions(SyncThreadCompletions());
}

}  // namespace process_sync_thread

// Starts the process's sync thread, without a host, unless it runs; it
// stops when the test program ends (or a fixture takes it over).
inline void start_process_sync_thread() {
  SyncMessageThread* t = SyncMessageThread::Instance();
  if (t->IsRunning()) return;
  process_sync_thread::Release();
  ASSERT_TRUE(t->Start(&process_sync_thread::handle()));
}
