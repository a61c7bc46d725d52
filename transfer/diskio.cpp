// The disk I/O thread: its queue, its owners' completed lists and its worker
// loop. One recursive mutex guards the lists; it is held only to move job
// pointers, never while a job runs or is destroyed.
#include "transfer/diskio.h"

#include <algorithm>
#include <atomic>

#include "foundation/Event.h"
#include "foundation/Mutex.h"
#include "foundation/Profiler.h"
#include "foundation/Thread.h"
#include "foundation/qvlog.h"
#include "runtime/NetworkLock.h"

namespace DiskIO {
namespace {

// How long the worker sleeps when nothing wakes it; the periodic callbacks
// run at least this often.
constexpr int64_t kWaitMs = 5000;

struct OwnerRecord {
  Event* event = nullptr;  // none: never signalled
  Vector<Job*> completed;  // in hand-back order
};

struct Queue {
  RecursiveMutex mutex;
  // Under the mutex: the wake-up event, the pending jobs in arrival order,
  // the owners and their counter, the periodic callbacks.
  Event* wake = nullptr;
  Vector<Job*> pending;
  Map<uint32_t, OwnerRecord> owners;
  uint32_t owner_counter = 1;  // the first owner gets 2
  Vector<void (*)()> periodic;

  // The second worker's: its wake-up event and pending jobs (under the
  // mutex), and its thread.
  Event* file_wake = nullptr;
  Vector<Job*> file_pending;
  Thread file_thread;

  // The CPU worker's (under the mutex): its wake-up event, the jobs it has
  // still to run and hand back in order, and how many of the disk worker's
  // jobs it holds (those waiting and the one it runs): while it holds any,
  // every job the disk worker finishes goes behind them.
  Event* cpu_wake = nullptr;
  Vector<Job*> cpu_pending;
  int64_t cpu_held = 0;
  Thread cpu_thread;

  std::atomic<bool> stop{false};
  std::atomic<bool (*)()> session_stopping{nullptr};
};

// Built before main and never torn down, so that threads still running at
// exit find it intact.
Queue& queue() {
  static Queue* q = new Queue;
  return *q;
}
[[maybe_unused]] Queue& g_queue_at_load = queue();

bool refusing_jobs() {
  Queue& q = queue();
  if (q.stop.load()) return true;
  bool (*check)() = q.session_stopping.load();
  return check && check();
}

void destroy_all(Vector<Job*>& jobs) {
  for (Job* job : jobs) delete job;
  jobs.free();
}

// Destroys the pending jobs without holding the mutex: a job's destructor may
// take another lock (the network lock) whose holder is waiting for this
// mutex. Jobs queued by those destructors are taken in the next round.
void destroy_pending(Vector<Job*> Queue::*list = &Queue::pending) {
  Queue& q = queue();
  for (;;) {
    Vector<Job*> jobs;
    {
      ScopedLock<RecursiveMutex> lock(q.mutex);
      jobs = std::move(q.*list);
    }
    if (jobs.empty()) return;
    destroy_all(jobs);
  }
}

void* FileWorkerLoop(void* arg);
void* CpuWorkerLoop(void* arg);

// Runs a worker's batch: each job's disk work, then `pass_on` (its hand-back),
// or its return to `requeue` when it asks to run again; once `stopping`
// answers true the rest are destroyed unrun. How many were passed on.
template <typename Stopping>
int64_t run_batch(Vector<Job*>& batch, const Stopping& stopping, void (*requeue)(Job*), void (*pass_on)(Job*));

struct KeyedJob {
  uint64_t first;
  uint64_t second;
  Job* job;
};

bool has_key(const KeyedJob& k) { return k.first != 0 || k.second != 0; }

bool key_less(const KeyedJob& a, const KeyedJob& b) {
  if (a.first != b.first) return a.first < b.first;
  return a.second < b.second;
}

// Hands a finished job to its owner. The owner's event is signalled under the
// mutex: once UnregisterOwner has returned, the owner may close its event, and
// no signal may reach it after that.
void hand_back(Job* job) {
  Queue& q = queue();
  bool network_owner;
  {
    ScopedLock<RecursiveMutex> lock(q.mutex);
    network_owner = job->owner == NetworkOwnerId();
    OwnerRecord& owner = q.owners[job->owner];
    owner.completed.push_back(job);
    if (owner.event) SetEvent(owner.event);
  }
  // The network thread has no event: its loop would otherwise find the
  // completion only at the end of its current wait.
  if (network_owner) network_wake(true);
}

// A job's CPU work, when it has any, then its hand-back.
void finish(Job* job) {
  if (job->CpuWorkBytes() > 0) job->CpuWork();
  hand_back(job);
}

// The disk worker's finished job: to the CPU worker when it has much CPU
// work or the CPU worker still holds jobs (so that hand-backs keep their
// order), else its CPU work done here and handed back at once.
void pass_on(Job* job) {
  Queue& q = queue();
  {
    ScopedLock<RecursiveMutex> lock(q.mutex);
    if (q.cpu_wake && q.cpu_thread.running.load() && (q.cpu_held > 0 || job->CpuWorkBytes() >= kCpuWorkerBytes)) {
      q.cpu_pending.push_back(job);
      q.cpu_held++;
      SetEvent(q.cpu_wake);
      return;
    }
  }
  finish(job);
}

template <typename Stopping>
int64_t run_batch(Vector<Job*>& batch, const Stopping& stopping, void (*requeue)(Job*), void (*pass_on)(Job*)) {
  int64_t handed_back = 0;
  const int64_t n = batch.size();
  for (int64_t i = 0; i < n; i++) {
    if (stopping()) {
      delete batch[i];
      continue;
    }
    const int64_t also = batch[i]->ExecuteWith(batch.begin() + i + 1, n - i - 1);
    for (int64_t j = i; j <= i + also; j++) {
      Job* job = batch[j];
      if (job->NeedsRetry()) {
        requeue(job);
        continue;
      }
      pass_on(job);
      handed_back++;
    }
    i += also;
  }
  return handed_back;
}

}  // namespace

// Batch order. Jobs with a key are ordered by (first, second); a job without
// a key is ordered against no job at all. Under a stable sort such a job keeps
// its place and no job moves across it, so the batch is cut at every job
// without a key and each run of keyed jobs between two cuts is sorted on its
// own, equal keys keeping their queue order. (The "ordered against nothing"
// rule cannot be handed to the standard sort as one comparison: it is not a
// strict weak ordering.) What callers rely on, one storage's jobs by ascending
// offset with its close job last, holds within every run.
void SortBatch(Vector<Job*>& batch) {
  const int64_t n = batch.size();
  if (n < 2) return;
  Vector<KeyedJob> keyed;
  keyed.reserve(static_cast<uint64_t>(n));
  for (Job* job : batch) {
    SortKey key = job->GetSortKey();
    *keyed.append_new() = KeyedJob{key.first, key.second, job};
  }
  KeyedJob* k = keyed.begin();
  int64_t i = 0;
  while (i < n) {
    if (!has_key(k[i])) {
      i++;
      continue;
    }
    int64_t end = i + 1;
    while (end < n && has_key(k[end])) end++;
    std::stable_sort(k + i, k + end, key_less);
    i = end;
  }
  for (int64_t j = 0; j < n; j++) batch[j] = k[j].job;
}

bool Start(Thread* thread) {
  Queue& q = queue();
  q.stop.store(false);
  {
    ScopedLock<RecursiveMutex> lock(q.mutex);
    qv_assert(q.wake == nullptr);
    if (!q.wake) q.wake = CreateEvent(false, false);
  }
  if (!thread->start(WorkerLoop, thread)) {
    assert_failed(__FILE__, __LINE__);
    return false;
  }
  {
    ScopedLock<RecursiveMutex> lock(q.mutex);
    if (!q.file_wake) q.file_wake = CreateEvent(false, false);
  }
  // Without the second worker its jobs go to the first one.
  if (!q.file_thread.start(FileWorkerLoop, &q.file_thread)) assert_failed(__FILE__, __LINE__);
  {
    ScopedLock<RecursiveMutex> lock(q.mutex);
    if (!q.cpu_wake) q.cpu_wake = CreateEvent(false, false);
    q.cpu_held = 0;
  }
  // Without the CPU worker the disk worker does the CPU work itself.
  if (!q.cpu_thread.start(CpuWorkerLoop, &q.cpu_thread)) assert_failed(__FILE__, __LINE__);
  return true;
}

void Stop(Thread* thread) {
  if (!thread->running.load()) return;
  thread->running.store(false);
  Queue& q = queue();
  Wake();
  thread->join();
  if (q.file_thread.running.load()) {
    q.file_thread.running.store(false);
    {
      ScopedLock<RecursiveMutex> lock(q.mutex);
      if (q.file_wake) SetEvent(q.file_wake);
    }
    q.file_thread.join();
  }
  // After the disk worker, which passes jobs on to it until it ends.
  if (q.cpu_thread.running.load()) {
    q.cpu_thread.running.store(false);
    {
      ScopedLock<RecursiveMutex> lock(q.mutex);
      if (q.cpu_wake) SetEvent(q.cpu_wake);
    }
    q.cpu_thread.join();
  }

  Vector<Job*> leftovers;
  {
    ScopedLock<RecursiveMutex> lock(q.mutex);
    q.periodic.free();
    CloseHandle(q.wake);
    q.wake = nullptr;
    if (q.file_wake) CloseHandle(q.file_wake);
    q.file_wake = nullptr;
    if (q.cpu_wake) CloseHandle(q.cpu_wake);
    q.cpu_wake = nullptr;
    q.cpu_held = 0;
    for (auto& owner : q.owners) {
      leftovers.append(owner.second.completed.begin(), owner.second.completed.size());
      owner.second.completed.free();
    }
    q.owners.clear();
    // Nothing drains the queue any more: later jobs are destroyed on arrival
    // until the next Start.
    q.stop.store(true);
  }
  // Jobs handed back but never collected go without their completion.
  destroy_all(leftovers);
  destroy_pending();
  destroy_pending(&Queue::file_pending);
  destroy_pending(&Queue::cpu_pending);
}

void SetStopping() { queue().stop.store(true); }

void AddJob(Job* job) {
  if (!job) return;
  if (refusing_jobs()) {
    delete job;
    return;
  }
  Queue& q = queue();
  ScopedLock<RecursiveMutex> lock(q.mutex);
  q.pending.push_back(job);
  // Signalled under the mutex so that Stop cannot close the event meanwhile.
  // Before Start there is no event and no worker to wake.
  if (q.wake) SetEvent(q.wake);
}

void AddFileJob(Job* job) {
  if (!job) return;
  Queue& q = queue();
  bool second_worker;
  {
    ScopedLock<RecursiveMutex> lock(q.mutex);
    second_worker = q.file_thread.running.load() && q.file_wake;
  }
  if (!second_worker) {
    AddJob(job);
    return;
  }
  if (refusing_jobs()) {
    delete job;
    return;
  }
  ScopedLock<RecursiveMutex> lock(q.mutex);
  q.file_pending.push_back(job);
  if (q.file_wake) SetEvent(q.file_wake);
}

void Wake() {
  Queue& q = queue();
  ScopedLock<RecursiveMutex> lock(q.mutex);
  if (q.wake) SetEvent(q.wake);
}

void WakeIf(bool flag) {
  if (flag) Wake();
}

uint32_t RegisterOwner(Event* event) {
  Queue& q = queue();
  ScopedLock<RecursiveMutex> lock(q.mutex);
  uint32_t id = ++q.owner_counter;
  q.owners[id].event = event;
  return id;
}

void UnregisterOwner(uint32_t owner) {
  Queue& q = queue();
  ScopedLock<RecursiveMutex> lock(q.mutex);
  q.owners[owner].event = nullptr;
}

void RunCompletedJobs(uint32_t owner) {
  Queue& q = queue();
  Vector<Job*> jobs;
  {
    ScopedLock<RecursiveMutex> lock(q.mutex);
    jobs = std::move(q.owners[owner].completed);
  }
  for (Job* job : jobs) {
    job->Complete();
    delete job;
  }
}

SyncThreadCompletions SyncThreadCompletionCalls() {
  SyncThreadCompletions calls;
  calls.register_owner = RegisterOwner;
  calls.unregister_owner = UnregisterOwner;
  calls.run_completed = RunCompletedJobs;
  return calls;
}

void AddPeriodicCallback(void (*callback)()) {
  Queue& q = queue();
  ScopedLock<RecursiveMutex> lock(q.mutex);
  q.periodic.push_back(callback);
}

void SetSessionStoppingCheck(bool (*is_stopping)()) { queue().session_stopping.store(is_stopping); }

void* WorkerLoop(void* arg) {
  Thread* thread = static_cast<Thread*>(arg);
  Queue& q = queue();
  auto stopping = [&] { return !thread->running.load() || q.stop.load(); };

  for (;;) {
    WaitForEvent(q.wake, kWaitMs);

    bool had_jobs;
    Vector<void (*)()> callbacks;
    {
      ScopedLock<RecursiveMutex> lock(q.mutex);
      if (stopping()) break;
      had_jobs = !q.pending.empty();
      callbacks = q.periodic;
    }
    for (void (*callback)() : callbacks) callback();
    if (!had_jobs) continue;

    // The batch's time and the number of jobs it handed back.
    ProfilerSample sample = Profiler::BeginSample(kProfileDiskJob);
    Vector<Job*> batch;
    {
      ScopedLock<RecursiveMutex> lock(q.mutex);
      batch = std::move(q.pending);
    }
    SortBatch(batch);

    const int64_t handed_back = run_batch(batch, stopping, AddJob, pass_on);
    Profiler::EndSample(sample, static_cast<uint64_t>(handed_back));
    batch.free();

    if (stopping()) break;
  }

  destroy_pending();
  return nullptr;
}

namespace {

// A second or third worker's wake-up event; it lives until Stop has joined
// that worker.
Event* wake_event(Event* Queue::*which) {
  Queue& q = queue();
  ScopedLock<RecursiveMutex> lock(q.mutex);
  return q.*which;
}

// The second worker: the file jobs in arrival order, no sorting, no
// periodic callbacks.
void* FileWorkerLoop(void* arg) {
  Thread* thread = static_cast<Thread*>(arg);
  Queue& q = queue();
  auto stopping = [&] { return !thread->running.load() || q.stop.load(); };
  for (;;) {
    WaitForEvent(wake_event(&Queue::file_wake), kWaitMs);
    Vector<Job*> batch;
    {
      ScopedLock<RecursiveMutex> lock(q.mutex);
      if (stopping()) break;
      batch = std::move(q.file_pending);
    }
    run_batch(batch, stopping, AddFileJob, hand_back);
    batch.free();
    if (stopping()) break;
  }
  destroy_pending(&Queue::file_pending);
  return nullptr;
}

// The CPU worker: the CPU work of the jobs the disk worker passed on, then
// their hand-back, in the order they came. Jobs left when it stops are
// destroyed by Stop, like every other job still held.
void* CpuWorkerLoop(void* arg) {
  Thread* thread = static_cast<Thread*>(arg);
  Queue& q = queue();
  auto stopping = [&] { return !thread->running.load() || q.stop.load(); };
  for (;;) {
    // Nothing periodic to do: it sleeps until it is given work or stopped.
    WaitForEvent(wake_event(&Queue::cpu_wake), -1);
    for (;;) {
      Vector<Job*> batch;
      {
        ScopedLock<RecursiveMutex> lock(q.mutex);
        if (stopping()) break;
        batch = std::move(q.cpu_pending);
      }
      if (batch.empty()) break;
      // A job taken is finished and handed back as the disk worker would
      // have done it, even while stopping.
      for (Job* job : batch) {
        finish(job);
        ScopedLock<RecursiveMutex> lock(q.mutex);
        q.cpu_held--;
      }
      batch.free();
    }
    if (stopping()) break;
  }
  destroy_pending(&Queue::cpu_pending);
  return nullptr;
}

}  // namespace

}  // namespace DiskIO
