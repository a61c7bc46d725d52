// The log writer thread, the table of the logs it drains and the flushes at
// exit and on fatal signals. The table is a fixed array of atomic pointers so
// that a signal handler can walk it without taking a lock.
#include "foundation/LogWriter.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "foundation/LogClass.h"
#include "foundation/Thread.h"

namespace log_writer {
namespace {

constexpr int kSlots = 256;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kFatalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];

struct State {
  // Held while the writer drains, and by detach: a log is never drained
  // after detach has returned.
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<bool> woken{false};
  // A line waits in some log since the last drain began.
  std::atomic<bool> pending{false};
  // Bumped by every note of a waiting line and every wake: the idle writer
  // sleeps on it, so a note made just before it sleeps is never missed.
  std::atomic<uint32_t> generation{0};
  std::atomic<LogClass*> slots[kSlots] = {};
  std::once_flag started;
  struct sigaction previous[kFatalCount] = {};
};

// Never torn down: threads may log while the process exits.
State& state() {
  static State* s = new State;
  return *s;
}

void drain_attached() {
  for (auto& slot : state().slots)
    if (LogClass* log = slot.load()) log->flush();
}

void* writer_main(void*) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    // At rest nothing is waiting: sleep without a timer until a line comes.
    const uint32_t seen = s.generation.load();
    if (!s.pending.load() && !s.woken.load()) {
      lock.unlock();
      s.generation.wait(seen);
      lock.lock();
    }
    s.wake.wait_for(lock, std::chrono::milliseconds(kDrainMs), [&] { return s.woken.load(); });
    s.woken.store(false);
    // Cleared before the drain: a line buffered during it notes itself anew.
    s.pending.store(false);
    drain_attached();
  }
  return nullptr;
}

void start() {
  if (create_detached_thread(writer_main, nullptr) != 0) return;
  atexit(flush_all);
}

void on_fatal_signal(int signal_number, siginfo_t* info, void*) {
  State& s = state();
  // The previous handler first: a fault inside the flush goes straight to it.
  for (int i = 0; i < kFatalCount; i++)
    if (kFatalSignals[i] == signal_number) sigaction(signal_number, &s.previous[i], nullptr);
  flush_all_on_crash();
  // A fault comes back when its instruction runs again; a signal that was
  // sent is sent again.
  if (info->si_code <= 0) raise(signal_number);
}

}  // namespace

bool attach(LogClass* log) {
  State& s = state();
  for (auto& slot : s.slots) {
    LogClass* expected = nullptr;
    if (slot.compare_exchange_strong(expected, log)) {
      std::call_once(s.started, start);
      return true;
    }
  }
  return false;
}

void detach(LogClass* log) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& slot : s.slots) {
    LogClass* expected = log;
    slot.compare_exchange_strong(expected, nullptr);
  }
}

void wake() {
  State& s = state();
  s.woken.store(true);
  s.generation.fetch_add(1);
  s.generation.notify_one();
  s.wake.notify_one();
}

void note_pending() {
  State& s = state();
  if (s.pending.exchange(true)) return;
  s.generation.fetch_add(1);
  s.generation.notify_one();
}

void flush_all() {
  State& s = state();
  // The caller may hold a log's lock while the writer waits for it with the
  // table's lock held: after a short wait the logs are drained without it.
  std::unique_lock<std::mutex> lock(s.mutex, std::defer_lock);
  for (int i = 0; i < 100 && !lock.try_lock(); i++) {
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  drain_attached();
}

void flush_all_on_crash() {
  for (auto& slot : state().slots)
    if (LogClass* log = slot.load()) log->flush_on_crash();
}

void flush_on_fatal_signals() {
  // Once only: a second time would record this handler as its own previous.
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  State& s = state();
  for (int i = 0; i < kFatalCount; i++) {
    struct sigaction action = {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(kFatalSignals[i], &action, &s.previous[i]);
  }
}

}  // namespace log_writer
