// The sync thread: the one thread on which the core's logic runs. Other
// threads hand it work as SyncThreadMessage objects; each turn it executes
// them in posting order with the core lock held, then runs the scheduled
// tasks and, when the seconds clock has moved, the once-a-second tick. Idle,
// it sleeps until the next second; a post wakes it at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/Mutex.h"
#include "runtime/AlertableThread.h"
#include "runtime/CoreLock.h"
#include "runtime/SyncThreadMessage.h"

struct Event;
class ScheduledTask;

// Work that another thread finishes for the sync thread: the disk I/O layer
// hands back completed jobs under an owner id, and the sync thread runs them
// at the start of every turn. That layer sits above this one, so the core
// installs its calls (DiskIO::SyncThreadCompletionCalls) before the thread
// starts; without them the thread takes no owner id.
struct SyncThreadCompletions {
  // An owner id whose completions wake `wake`.
  uint32_t (*register_owner)(Event* wake) = nullptr;
  void (*unregister_owner)(uint32_t owner) = nullptr;
  // Runs the owner's completed jobs (core lock held).
  void (*run_completed)(uint32_t owner) = nullptr;
};

// What the sync thread calls in the rest of the core (the sync manager, the
// profiler). Every call has an empty default, so a thread
// without a host just runs messages and tasks.
class SyncThreadHost {
 public:
  virtual ~SyncThreadHost() = default;
  // Before the first turn, without the core lock: loads the core state file
  // and then the event history.
  virtual void LoadState() {}
  // Once per second-advancing turn, with the core lock held.
  virtual void SecondsTick() {}
  // Around the work of one turn (a profiler sample).
  virtual void BeginTurn() {}
  virtual void EndTurn() {}
};

class SyncMessageThread : public AlertableThread {
 public:
  // A thread object of its own (tests); the core uses Instance().
  SyncMessageThread();
  // Pending messages are destroyed unexecuted. The thread must have ended and
  // its tasks must be gone.
  ~SyncMessageThread() override;

  // The process's sync thread object, created on first use (creating it does
  // not start the thread); it lives until the process ends.
  static SyncMessageThread* Instance();
  // The process's object when it exists, else null.
  static SyncMessageThread* ExistingInstance();

  // Hands a message to the process's sync thread from any thread and takes
  // ownership of it. Without a sync thread object, or while it stops, the
  // message is destroyed without running.
  static void PostMessage(SyncThreadMessage* message);
  // The same for this thread object.
  void Post(SyncThreadMessage* message);

  // Set before Start; not owned.
  void SetHost(SyncThreadHost* host) { host_ = host; }
  SyncThreadHost* host() const { return host_; }
  // Set before Start.
  void SetCompletions(const SyncThreadCompletions& completions) { completions_ = completions; }
  const SyncThreadCompletions& completions() const { return completions_; }
  // Set before Start (tests of a core that is still loading): the thread
  // runs only its messages for this long before the host loads its state.
  void SetLoadDelay(uint32_t ms) { load_delay_ms_ = ms; }

  // Clears the stop flag, then starts the thread. False (with an assertion
  // logged) while this object's thread runs: two loops would share one queue,
  // one task list and one host.
  bool Start(Thread* handle) override;
  // Ends the thread that `handle` runs; the object may be started again.
  void Stop(Thread* handle) override;
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }
  int Run() override;

  // The owner id under which the disk I/O thread hands this thread its
  // finished jobs; the loop runs them at the start of every turn. -1 while
  // the thread is not running.
  int32_t completion_key() const { return completion_key_; }

  // The task array, touched only with the core lock held (ScheduledTask
  // registers itself from construction to destruction).
  void AddTask(ScheduledTask* task);
  void RemoveTask(ScheduledTask* task);
  // A task wants a turn at `ms` of the milliseconds clock: the idle wait of
  // the next turn ends then at the latest (the thread is not alerted). From
  // any thread.
  void WakeBy(int64_t ms);

 private:
  void Turn();
  // Waits up to `wait_ms` for messages and runs them, nothing else (the load
  // delay).
  void RunMessagesOnly(int64_t wait_ms);

  RecursiveMutex queue_mutex_;
  std::vector<std::unique_ptr<SyncThreadMessage>> pending_ GUARDED_BY(queue_mutex_);
  std::vector<ScheduledTask*> tasks_ GUARDED_BY(kCoreLock);
  int64_t walk_ GUARDED_BY(kCoreLock) = -1;  // position of the task walk in progress, else -1
  int32_t completion_key_ = -1;
  // From a successful Start to the Stop that joined the thread.
  std::atomic<bool> running_{false};
  SyncThreadHost* host_ = nullptr;
  SyncThreadCompletions completions_;
  uint32_t load_delay_ms_ = 0;
  // The earliest turn a task asked for (WakeBy), 0 for none.
  std::atomic<int64_t> wake_by_ms_{0};
};
