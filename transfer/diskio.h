// The disk I/O thread of the process and its job queue. Any thread hands it
// a job; the worker runs the job's disk work in stably sorted batches and
// hands the finished job to the completed list of its owner id, whose thread
// runs the job's completion (RunCompletedJobs). A second worker, started and
// stopped with it, runs the jobs on finished files (AddFileJob). A third
// runs the CPU work that some jobs have after their disk work (the checksum
// of the bytes written), so that the disk worker goes on meanwhile; jobs are
// still handed back in the order the disk worker ran them.
#pragma once

#include <cstdint>

#include "foundation/templates.h"
#include "runtime/SyncMessageThread.h"

class Thread;
struct Event;

namespace DiskIO {

// (first, second); (0, 0) means "no key".
using SortKey = Pair<uint64_t, uint64_t>;

// Base of every job run on the disk I/O thread. The queue owns a job from
// AddJob on and destroys it after its completion, or unrun when the queue is
// stopping.
class Job {
 public:
  Job() = default;
  virtual ~Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // On the owner's thread, after the hand-back.
  virtual void Complete() = 0;
  // The disk work, on the disk I/O thread. Jobs keep their own errors and
  // report them in Complete.
  virtual void Execute() = 0;
  // Execute, for this job and as many of the `count` jobs that follow it in
  // the batch (`next`) as it can do together with it; answers how many of
  // those it ran. Each job is then asked NeedsRetry and handed back in
  // order, as after its own Execute.
  virtual int64_t ExecuteWith(Job* const* next, int64_t count) {
    (void)next;
    (void)count;
    Execute();
    return 0;
  }
  // Asked right after Execute: true queues the job again behind the waiting
  // jobs, so that Execute runs again in a later batch.
  virtual bool NeedsRetry() { return false; }
  // Asked after Execute (and NeedsRetry): how much CPU work the job has
  // left that needs its disk work done but not the disk, in bytes to go
  // through (0: none). CpuWork runs it, before the hand-back: on the CPU
  // worker from kCpuWorkerBytes on, else (or without that worker) on the
  // disk worker. CpuWork calls run one at a time, in execution order.
  virtual uint64_t CpuWorkBytes() const { return 0; }
  virtual void CpuWork() {}
  // Jobs with a key run in ascending key order within a batch.
  virtual SortKey GetSortKey() const { return SortKey{0, 0}; }

  // The thread that completes the job: 0 is the network thread; registered
  // owners have ids from 2. Set by the poster before AddJob.
  uint32_t owner = 0;
};

// Less CPU work than this costs less than handing the job to the CPU worker.
constexpr uint64_t kCpuWorkerBytes = 65536;

// Thread body and lifecycle. The core creates the thread object with Stop as
// its stop request. Start answers false when the thread could not be started
// (the jobs then stay queued).
bool Start(Thread* thread);
// Wakes the worker, joins it and destroys every job still held (completed
// lists included, without their completion). Nothing when the thread object
// is not running.
void Stop(Thread* thread);
// From now on new jobs are destroyed on arrival and the worker leaves its
// loop at its next wake-up. No wake-up of its own.
void SetStopping();

// Takes ownership of the job and queues it; any thread, also the worker
// itself and a completion. While stopping (or once stopped) the job is
// destroyed at once, neither executed nor completed.
void AddJob(Job* job);
// The same for a job that only acts on files no transfer uses any more (a
// finished download put in place): it runs on a second worker, in arrival
// order, so that it never waits behind the transfers' reads and writes.
// Without that worker it goes to the one queue.
void AddFileJob(Job* job);
void Wake();
void WakeIf(bool flag);

// Owners with an event: the worker signals the event after each hand-back.
uint32_t RegisterOwner(Event* event);
// The owner's event is never signalled again; its completed list stays.
void UnregisterOwner(uint32_t owner);
inline uint32_t NetworkOwnerId() { return 0; }
// Completes and destroys, on the calling thread and in hand-back order, every
// job handed back to `owner` so far. Holds no lock of the queue meanwhile.
void RunCompletedJobs(uint32_t owner);
// The three calls above, for SyncMessageThread::SetCompletions.
SyncThreadCompletions SyncThreadCompletionCalls();

// Functions called on every wake-up of the worker, with or without jobs.
void AddPeriodicCallback(void (*callback)());

// The transfer session tells the queue whether it is stopping (the start-up
// wiring installs its check); while the check answers true, AddJob refuses
// jobs. Null: never stopping.
void SetSessionStoppingCheck(bool (*is_stopping)());

// Orders one batch in place: the order in which the worker runs it.
void SortBatch(Vector<Job*>& batch);

// The worker's body; its argument is the thread object whose running flag it
// watches.
void* WorkerLoop(void* thread);

}  // namespace DiskIO
