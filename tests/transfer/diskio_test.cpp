// The disk I/O thread: batches from several submitting threads, their order,
// hand-back to the owners' threads, retries, the stop with jobs still queued,
// the periodic callbacks, and entry jobs posted by the sync thread.
#include "transfer/diskio.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/Event.h"
#include "foundation/Mutex.h"
#include "foundation/Profiler.h"
#include "foundation/Thread.h"
#include "foundation/qvlog.h"
#include "runtime/CoreLock.h"
#include "runtime/NetworkLock.h"
#include "runtime/SyncMessageThread.h"
#include "tests/common/fs_support.h"
#include "tests/common/temp_dir.h"
#include "tests/runtime/sync_thread_support.h"
#include "transfer/DiskIOBatch.h"

namespace {

using DiskIO::SortKey;

constexpr SortKey kNoKey{0, 0};

// Every event of a test, in the order the threads reached it.
struct Trace {
  struct Run {
    int id;
    bool on_disk_thread;
  };
  struct Done {
    int id;
    uint64_t thread;
  };

  std::mutex m;
  ThreadId disk{};
  std::vector<Run> executed;
  std::vector<Done> completed;
  std::vector<std::string> log;  // "x3", "c3", "d3", "cb"

  void Executed(int id) {
    std::lock_guard<std::mutex> g(m);
    executed.push_back({id, pthread_equal(pthread_self(), disk) != 0});
    log.push_back("x" + std::to_string(id));
  }
  void Completed(int id) {
    std::lock_guard<std::mutex> g(m);
    completed.push_back({id, current_thread_id()});
    log.push_back("c" + std::to_string(id));
  }
  void Destroyed(int id) {
    std::lock_guard<std::mutex> g(m);
    log.push_back("d" + std::to_string(id));
  }
  void Mark(const std::string& s) {
    std::lock_guard<std::mutex> g(m);
    log.push_back(s);
  }
  std::vector<int> ExecutedIds() {
    std::lock_guard<std::mutex> g(m);
    std::vector<int> ids;
    for (const Run& r : executed) ids.push_back(r.id);
    return ids;
  }
  int Count(const std::string& entry) {
    std::lock_guard<std::mutex> g(m);
    return static_cast<int>(std::count(log.begin(), log.end(), entry));
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(m);
    return log;
  }
};

std::atomic<int> g_live_jobs{0};

class TestJob : public DiskIO::Job {
 public:
  TestJob(Trace* trace, int id, uint32_t owner_id = 0, SortKey key = kNoKey) : trace_(trace), id_(id), key_(key) {
    owner = owner_id;
    g_live_jobs++;
  }
  ~TestJob() override {
    trace_->Destroyed(id_);
    if (on_destroy) on_destroy();
    g_live_jobs--;
  }
  void Execute() override {
    trace_->Executed(id_);
    if (on_execute) on_execute();
  }
  void Complete() override {
    trace_->Completed(id_);
    if (on_complete) on_complete();
  }
  bool NeedsRetry() override { return retries > 0 && retries-- > 0; }
  SortKey GetSortKey() const override { return key_; }
  uint64_t CpuWorkBytes() const override { return cpu_work && !cpu_done ? cpu_bytes : 0; }
  void CpuWork() override {
    cpu_done = true;
    trace_->Mark("w" + std::to_string(id_));
    if (pthread_equal(pthread_self(), trace_->disk)) trace_->Mark("w" + std::to_string(id_) + "@disk");
    cpu_work();
  }
  int id() const { return id_; }

  std::function<void()> on_execute, on_complete, on_destroy, cpu_work;
  uint64_t cpu_bytes = DiskIO::kCpuWorkerBytes;
  bool cpu_done = false;
  int retries = 0;

 private:
  Trace* trace_;
  int id_;
  SortKey key_;
};

// A thread that owns completions the way the sync thread does: registers its
// event, and runs its completed jobs each time the event fires.
class OwnerThread {
 public:
  OwnerThread() : event_(CreateEvent(false, false)) {
    Latch ready;
    thread_ = std::thread([this, &ready] {
      id_ = DiskIO::RegisterOwner(event_);
      thread_id_ = current_thread_id();
      ready.Open();
      while (!quit_.load()) {
        WaitForEvent(event_, -1);
        DiskIO::RunCompletedJobs(id_);
      }
      DiskIO::UnregisterOwner(id_);
    });
    EXPECT_TRUE(ready.Wait());
  }
  ~OwnerThread() {
    quit_.store(true);
    SetEvent(event_);
    thread_.join();
    CloseHandle(event_);
  }
  uint32_t id() const { return id_; }
  uint64_t thread_id() const { return thread_id_; }

 private:
  Event* event_;
  std::atomic<bool> quit_{false};
  uint32_t id_ = 0;
  uint64_t thread_id_ = 0;
  std::thread thread_;
};

class DiskQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    g_live_jobs = 0;
    asserts_before_ = assert_failed_count();
  }
  void TearDown() override {
    DiskIO::Stop(&disk_);
    DiskIO::SetSessionStoppingCheck(nullptr);
    EXPECT_EQ(g_live_jobs.load(), 0);
    EXPECT_EQ(assert_failed_count(), asserts_before_);
  }
  void StartWorker() {
    ASSERT_TRUE(DiskIO::Start(&disk_));
    std::lock_guard<std::mutex> g(trace_.m);
    trace_.disk = disk_.handle();
  }
  // A job that holds the worker inside its Execute until `release` opens;
  // `entered` opens when it gets there.
  TestJob* Gate(int id, Latch* entered, Latch* release, uint32_t owner_id = 0) {
    TestJob* job = new TestJob(&trace_, id, owner_id);
    job->on_execute = [entered, release] {
      entered->Open();
      EXPECT_TRUE(release->Wait());
    };
    return job;
  }

  Thread disk_{DiskIO::Stop};
  Trace trace_;
  uint64_t asserts_before_ = 0;
};

struct SortCase {
  const char* name;
  std::vector<SortKey> keys;  // in queue order
  std::vector<int> order;     // queue positions in the order they run
};

const std::vector<SortCase>& SortCases() {
  static const std::vector<SortCase> cases = {
      {"offsets ascend", {{1, 300}, {1, 100}, {1, 200}}, {1, 2, 0}},
      {"equal keys keep queue order", {{1, 5}, {1, 5}, {1, 1}}, {2, 0, 1}},
      {"storages, close job last", {{2, 10}, {1, UINT64_MAX}, {1, 20}, {2, 0}, {1, 10}}, {4, 2, 1, 3, 0}},
      {"unkeyed jobs stay and cut the batch",
       {{1, 300}, kNoKey, {1, 200}, {1, 100}, kNoKey, {1, 50}},
       {0, 1, 3, 2, 4, 5}},
      {"no job crosses an unkeyed one", {{1, 9}, kNoKey, {1, 1}}, {0, 1, 2}},
      {"unkeyed at both ends", {kNoKey, {1, 2}, {1, 1}, kNoKey}, {0, 2, 1, 3}},
      {"only unkeyed", {kNoKey, kNoKey, kNoKey}, {0, 1, 2}},
      {"a zero first half is still a key", {{0, 7}, {0, 3}}, {1, 0}},
  };
  return cases;
}

// An entry job of a files controller, as the controller's queue posts it.
class EntryJob : public DiskIOController::Job {
 public:
  EntryJob(Trace* trace, int id, int retries = 0) : trace_(trace), id_(id), retries_(retries) { g_live_jobs++; }
  ~EntryJob() override {
    trace_->Destroyed(id_);
    g_live_jobs--;
  }
  bool NeedsRetry() override {
    if (retries_ == 0) return false;
    retries_--;
    return true;
  }
  void Perform(SyncFilesController* controller) override {
    trace_->Executed(id_);
    performed_with = controller;
  }
  void Complete(SyncFilesController* controller) override {
    trace_->Completed(id_);
    completed_with = controller;
    core_locked = CoreLock::IsOwnedByCurrentThread();
    if (on_complete) on_complete();
  }
  const char* GetName() const override { return "EntryJob"; }

  std::function<void()> on_complete;
  SyncFilesController* performed_with = nullptr;
  SyncFilesController* completed_with = nullptr;
  bool core_locked = false;

 private:
  Trace* trace_;
  int id_;
  int retries_;
};

std::vector<int> IdsOf(Vector<DiskIO::Job*>& batch) {
  std::vector<int> ids;
  for (DiskIO::Job* job : batch) ids.push_back(static_cast<TestJob*>(job)->id());
  return ids;
}

TEST_F(DiskQueue, SortBatchSortsKeyedRunsAndLeavesUnkeyedJobsInPlace) {
  for (const SortCase& c : SortCases()) {
    SCOPED_TRACE(c.name);
    Vector<DiskIO::Job*> batch;
    for (size_t i = 0; i < c.keys.size(); i++) batch.push_back(new TestJob(&trace_, static_cast<int>(i), 0, c.keys[i]));
    DiskIO::SortBatch(batch);
    EXPECT_EQ(IdsOf(batch), c.order);
    for (DiskIO::Job* job : batch) delete job;
  }
}

TEST_F(DiskQueue, SortBatchOfThousandsKeepsEveryRunSortedAndStable) {
  std::mt19937 rng(7);
  const int n = 5000;
  std::vector<SortKey> keys;
  Vector<DiskIO::Job*> batch;
  for (int i = 0; i < n; i++) {
    SortKey key = rng() % 25 == 0 ? kNoKey : SortKey{1 + rng() % 4, rng() % 40};
    keys.push_back(key);
    batch.push_back(new TestJob(&trace_, i, 0, key));
  }
  DiskIO::SortBatch(batch);
  std::vector<int> ids = IdsOf(batch);
  int run_start = 0;
  for (int p = 0; p < n; p++) {
    const SortKey& k = keys[static_cast<size_t>(ids[static_cast<size_t>(p)])];
    if (k.first == 0 && k.second == 0) {
      ASSERT_EQ(ids[static_cast<size_t>(p)], p) << "an unkeyed job moved";
      run_start = p + 1;
      continue;
    }
    int id = ids[static_cast<size_t>(p)];
    ASSERT_GE(id, run_start) << "a job crossed an unkeyed job";
    if (p > run_start) {
      int prev = ids[static_cast<size_t>(p - 1)];
      const SortKey& pk = keys[static_cast<size_t>(prev)];
      bool ordered = pk.first < k.first || (pk.first == k.first && pk.second < k.second) ||
                     (pk.first == k.first && pk.second == k.second && prev < id);
      ASSERT_TRUE(ordered) << "at position " << p;
    }
  }
  for (DiskIO::Job* job : batch) delete job;
}

TEST_F(DiskQueue, WorkerRunsEachBatchInSortedOrder) {
  StartWorker();
  OwnerThread owner;
  int case_no = 0;
  for (const SortCase& c : SortCases()) {
    SCOPED_TRACE(c.name);
    const int base = 100 * ++case_no;
    Trace trace;
    trace.disk = disk_.handle();
    Latch entered, release, done;
    DiskIO::AddJob(Gate(-case_no, &entered, &release, owner.id()));
    ASSERT_TRUE(entered.Wait());
    // The worker holds the gate: everything below forms its next batch.
    for (size_t i = 0; i < c.keys.size(); i++)
      DiskIO::AddJob(new TestJob(&trace, base + static_cast<int>(i), owner.id(), c.keys[i]));
    // Unkeyed, so it stays last; its owner destroys it after every other job
    // of the batch, and `trace` is then no longer used.
    auto* fence = new TestJob(&trace, base + 99, owner.id());
    fence->on_destroy = [&done] { done.Open(); };
    DiskIO::AddJob(fence);
    release.Open();
    ASSERT_TRUE(done.Wait());

    std::vector<int> expected;
    for (int pos : c.order) expected.push_back(base + pos);
    expected.push_back(base + 99);
    EXPECT_EQ(trace.ExecutedIds(), expected);
    std::lock_guard<std::mutex> g(trace.m);
    for (const Trace::Run& r : trace.executed) EXPECT_TRUE(r.on_disk_thread);
    ASSERT_EQ(trace.completed.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
      EXPECT_EQ(trace.completed[i].id, expected[i]);  // completed in hand-back order
      EXPECT_EQ(trace.completed[i].thread, owner.thread_id());
    }
  }
}

TEST_F(DiskQueue, JobsFromSeveralThreadsCompleteOnTheirOwnersThreads) {
  StartWorker();
  OwnerThread a, b;
  constexpr int kSubmitters = 4, kPerSubmitter = 200, kFollowUpEvery = 10;
  constexpr int kTotal = kSubmitters * kPerSubmitter + kSubmitters * kPerSubmitter / kFollowUpEvery;
  auto owner_of = [&](int id) { return (id % 1000) % 2 ? &a : &b; };  // follow-ups: id + 500

  std::atomic<int> completions{0};
  Latch all_done;
  std::function<void()> count = [&] {
    if (++completions == kTotal) all_done.Open();
  };
  auto submit = [&](int submitter) {
    for (int seq = 0; seq < kPerSubmitter; seq++) {
      int id = submitter * 1000 + seq;
      uint32_t owner_id = owner_of(id)->id();
      auto* job = new TestJob(&trace_, id, owner_id);
      if (seq % kFollowUpEvery == 0) {
        // A completion that queues another job.
        job->on_complete = [&, id, owner_id] {
          auto* follow_up = new TestJob(&trace_, id + 500, owner_id);
          follow_up->on_complete = count;
          DiskIO::AddJob(follow_up);
          count();
        };
      } else {
        job->on_complete = count;
      }
      DiskIO::AddJob(job);
    }
  };
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; s++) submitters.emplace_back(submit, s + 1);
  for (std::thread& t : submitters) t.join();
  ASSERT_TRUE(all_done.Wait());

  std::lock_guard<std::mutex> g(trace_.m);
  ASSERT_EQ(trace_.executed.size(), static_cast<size_t>(kTotal));
  ASSERT_EQ(trace_.completed.size(), static_cast<size_t>(kTotal));
  std::vector<int> last_seq(kSubmitters + 1, -1);
  std::vector<int> executed_by_a, executed_by_b, completed_by_a, completed_by_b;
  for (const Trace::Run& r : trace_.executed) {
    EXPECT_TRUE(r.on_disk_thread);
    (owner_of(r.id) == &a ? executed_by_a : executed_by_b).push_back(r.id);
    if (r.id % 1000 < 500) {
      // Unkeyed jobs of one submitter run in the order it queued them.
      int s = r.id / 1000, seq = r.id % 1000;
      EXPECT_EQ(seq, last_seq[static_cast<size_t>(s)] + 1) << "submitter " << s;
      last_seq[static_cast<size_t>(s)] = seq;
    }
  }
  for (const Trace::Done& d : trace_.completed) {
    OwnerThread* owner = owner_of(d.id);
    EXPECT_EQ(d.thread, owner->thread_id()) << "job " << d.id;
    (owner == &a ? completed_by_a : completed_by_b).push_back(d.id);
  }
  // Each job once, and each owner completes its jobs in hand-back order.
  EXPECT_EQ(completed_by_a, executed_by_a);
  EXPECT_EQ(completed_by_b, executed_by_b);
  std::vector<int> all;
  for (const Trace::Done& d : trace_.completed) all.push_back(d.id);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST_F(DiskQueue, RetriedEntryJobRunsAgainInLaterBatchesAndCompletesOnce) {
  StartWorker();
  OwnerThread owner;
  // The files controller is not part of this library: a stand-in address
  // that is only passed along, kept alive by `anchor`.
  auto anchor = std::make_shared<int>(0);
  std::shared_ptr<SyncFilesController> controller(anchor, reinterpret_cast<SyncFilesController*>(anchor.get()));

  Latch entered, release, completed, fence_done;
  DiskIO::AddJob(Gate(1, &entered, &release, owner.id()));
  ASSERT_TRUE(entered.Wait());

  DiskIOBatch batch(owner.id());
  auto entry = std::make_shared<EntryJob>(&trace_, 2, 3);
  EntryJob* seen = entry.get();
  bool handed_the_controller = false;
  entry->on_complete = [&, seen] {
    handed_the_controller = seen->performed_with == controller.get() && seen->completed_with == controller.get();
    completed.Open();
  };
  batch.Post(controller, std::move(entry));
  DiskIO::AddJob(new TestJob(&trace_, 3, owner.id()));
  release.Open();
  ASSERT_TRUE(completed.Wait());
  // Its carrier held the job and the controller; once a later job has
  // completed on the same owner, both references are gone.
  auto* fence = new TestJob(&trace_, 4, owner.id());
  fence->on_complete = [&fence_done] { fence_done.Open(); };
  DiskIO::AddJob(fence);
  ASSERT_TRUE(fence_done.Wait());

  // The retries go behind job 3, and the completion waits for the last run.
  EXPECT_EQ(trace_.ExecutedIds(), (std::vector<int>{1, 2, 3, 2, 2, 2, 4}));
  std::vector<std::string> log = trace_.Log();
  auto last_run = std::find(log.rbegin(), log.rend(), "x2");
  auto completion = std::find(log.begin(), log.end(), "c2");
  ASSERT_NE(completion, log.end());
  EXPECT_GT(completion - log.begin(), log.rend() - last_run - 1);
  EXPECT_EQ(trace_.Count("c2"), 1);
  EXPECT_EQ(trace_.Count("d2"), 1);
  EXPECT_TRUE(handed_the_controller);
  EXPECT_EQ(controller.use_count(), 2);  // `controller` and `anchor`
}

TEST_F(DiskQueue, StopWithJobsQueuedDestroysWhatDidNotRun) {
  StartWorker();
  OwnerThread owner;
  Latch first_entered, first_release, entered, release, gate_done;
  DiskIO::AddJob(Gate(0, &first_entered, &first_release, owner.id()));
  ASSERT_TRUE(first_entered.Wait());
  // Queued while the worker holds job 0, so that the three form one batch.
  DiskIO::AddJob(new TestJob(&trace_, 1, DiskIO::NetworkOwnerId()));  // never collected
  TestJob* gate = Gate(2, &entered, &release, owner.id());
  gate->on_destroy = [&gate_done] { gate_done.Open(); };
  DiskIO::AddJob(gate);
  DiskIO::AddJob(new TestJob(&trace_, 3, owner.id()));  // behind the gate in its batch
  first_release.Open();
  ASSERT_TRUE(entered.Wait());

  DiskIO::AddJob(new TestJob(&trace_, 4, owner.id()));  // pending
  DiskIO::AddJob(new TestJob(&trace_, 5, owner.id()));  // pending
  DiskIO::SetStopping();
  DiskIO::AddJob(new TestJob(&trace_, 6, owner.id()));  // refused on arrival
  EXPECT_EQ(trace_.Count("d6"), 1);

  release.Open();
  ASSERT_TRUE(gate_done.Wait());  // the job in hand still completes, then goes
  DiskIO::Stop(&disk_);
  uint64_t asserts = assert_failed_count();
  DiskIO::Stop(&disk_);  // nothing left to do
  EXPECT_EQ(assert_failed_count(), asserts);

  EXPECT_EQ(trace_.ExecutedIds(), (std::vector<int>{0, 1, 2}));
  for (const char* d : {"d0", "d1", "d2", "d3", "d4", "d5", "d6"}) EXPECT_EQ(trace_.Count(d), 1) << d;
  EXPECT_EQ(trace_.Count("c0"), 1);
  EXPECT_EQ(trace_.Count("c2"), 1);
  for (const char* c : {"c1", "c3", "c4", "c5", "c6"}) EXPECT_EQ(trace_.Count(c), 0) << c;

  // A stopped queue drains nothing: later jobs go at once.
  DiskIO::AddJob(new TestJob(&trace_, 7));
  EXPECT_EQ(trace_.Count("d7"), 1);
}

TEST_F(DiskQueue, JobsArrivingWhileStoppingAreDestroyedUnrun) {
  struct Case {
    const char* name;
    std::function<void(Thread*)> begin_stopping;
  };
  const Case cases[] = {
      {"queue stopping", [](Thread*) { DiskIO::SetStopping(); }},
      {"transfer session stopping", [](Thread*) { DiskIO::SetSessionStoppingCheck([] { return true; }); }},
      {"queue stopped", [](Thread* t) { DiskIO::Stop(t); }},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartWorker();
    c.begin_stopping(&disk_);
    DiskIO::AddJob(new TestJob(&trace_, ++id));
    EXPECT_EQ(trace_.Count("d" + std::to_string(id)), 1);
    DiskIO::Stop(&disk_);
    DiskIO::SetSessionStoppingCheck(nullptr);
  }
  EXPECT_TRUE(trace_.ExecutedIds().empty());
}

TEST_F(DiskQueue, NetworkOwnedJobsWakeTheNetworkThreadAndCompleteOnlyWhenItCollects) {
  static std::atomic<int> wakes{0};
  wakes = 0;
  const NetworkWaker installed = network_waker();
  set_network_waker([](bool) { wakes++; });
  StartWorker();
  uint32_t gone_id;
  {
    OwnerThread gone;  // registers, then unregisters and closes its event
    gone_id = gone.id();
  }
  OwnerThread owner;
  EXPECT_GE(gone_id, 2u);
  EXPECT_GT(owner.id(), gone_id);

  Latch fence_done;
  DiskIO::AddJob(new TestJob(&trace_, 1, DiskIO::NetworkOwnerId()));
  DiskIO::AddJob(new TestJob(&trace_, 2, gone_id));
  auto* fence = new TestJob(&trace_, 3, owner.id());
  fence->on_complete = [&fence_done] { fence_done.Open(); };
  DiskIO::AddJob(fence);
  ASSERT_TRUE(fence_done.Wait());

  // Handed back before the fence; the network thread's job woke it, the
  // gone owner's signals nobody.
  EXPECT_EQ(trace_.ExecutedIds(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(trace_.Count("c1"), 0);
  EXPECT_EQ(trace_.Count("c2"), 0);
  EXPECT_EQ(wakes.load(), 1);
  set_network_waker(installed);

  DiskIO::RunCompletedJobs(DiskIO::NetworkOwnerId());
  DiskIO::RunCompletedJobs(DiskIO::NetworkOwnerId());
  DiskIO::RunCompletedJobs(gone_id);
  DiskIO::RunCompletedJobs(0x7FFFFFF0u);  // an id never seen
  std::lock_guard<std::mutex> g(trace_.m);
  ASSERT_EQ(trace_.completed.size(), 3u);
  EXPECT_EQ(trace_.completed[1].id, 1);
  EXPECT_EQ(trace_.completed[1].thread, current_thread_id());
  EXPECT_EQ(trace_.completed[2].id, 2);
}

std::atomic<int> g_callbacks{0};
Trace* g_callback_trace = nullptr;

void CountingCallback() {
  g_callback_trace->Mark("cb");
  g_callbacks++;
}

// Waits (real time bounded) until the callbacks have run `n` times in all;
// with a clock, moves it meanwhile so that the worker's wait runs out.
bool WaitForCallbacks(int n, FakeClock* clock) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (g_callbacks.load() < n) {
    if (std::chrono::steady_clock::now() > limit) return false;
    if (clock) clock->advance_ms(100);
    std::this_thread::yield();
  }
  return true;
}

TEST_F(DiskQueue, PeriodicCallbacksRunOnEveryWakeUp) {
  FakeClock clock;  // frozen: the worker wakes only when asked
  g_callbacks = 0;
  g_callback_trace = &trace_;
  StartWorker();
  OwnerThread owner;
  DiskIO::AddPeriodicCallback(CountingCallback);

  DiskIO::Wake();  // a wake-up without jobs
  ASSERT_TRUE(WaitForCallbacks(1, nullptr));

  Latch done;
  auto* job = new TestJob(&trace_, 1, owner.id());
  job->on_complete = [&done] { done.Open(); };
  DiskIO::AddJob(job);  // a wake-up with a job: the callbacks go first
  ASSERT_TRUE(done.Wait());
  std::vector<std::string> log = trace_.Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 3), (std::vector<std::string>{"cb", "cb", "x1"}));

  // Nothing wakes the worker: its wait runs out after five seconds.
  ASSERT_TRUE(WaitForCallbacks(3, &clock));
  DiskIO::Stop(&disk_);
  g_callback_trace = nullptr;
}

TEST_F(DiskQueue, JobsDestroyedByTheWorkerMayWaitForALockWhoseHolderUsesTheQueue) {
  StartWorker();
  std::timed_mutex network_lock;
  Latch entered, release, in_destructor;
  std::atomic<bool> got_lock{false};
  DiskIO::AddJob(Gate(1, &entered, &release));
  ASSERT_TRUE(entered.Wait());

  // Still pending when the worker leaves: destroyed there. Its destructor
  // takes the network lock, as a job that releases a transfer does.
  auto* pending = new TestJob(&trace_, 2);
  pending->on_destroy = [&] {
    in_destructor.Open();
    if (network_lock.try_lock_for(std::chrono::seconds(10))) {
      got_lock = true;
      network_lock.unlock();
    }
  };
  DiskIO::AddJob(pending);

  // The network thread holds its lock while it collects and queues jobs.
  std::thread network([&] {
    std::lock_guard<std::timed_mutex> hold(network_lock);
    EXPECT_TRUE(in_destructor.Wait());
    DiskIO::RunCompletedJobs(DiskIO::NetworkOwnerId());
    DiskIO::AddJob(new TestJob(&trace_, 3));  // refused: stopping
  });
  DiskIO::SetStopping();
  release.Open();
  network.join();
  DiskIO::Stop(&disk_);
  EXPECT_TRUE(got_lock.load());
  EXPECT_EQ(trace_.Count("c1"), 1);
  EXPECT_EQ(trace_.Count("d3"), 1);
}

// Jobs on finished files never wait behind the transfers' work: while the
// first worker is held inside a job they run on the second one, in arrival
// order (a retried one again on the second one), and complete on their owner.
TEST_F(DiskQueue, FileJobsRunBesideTheFirstWorkersJobsInArrivalOrder) {
  StartWorker();
  OwnerThread owner;
  Latch entered, release, retried_done, all_added;
  DiskIO::AddJob(Gate(1, &entered, &release, owner.id()));
  ASSERT_TRUE(entered.Wait());
  for (int id = 2; id <= 4; id++) {
    auto* job = new TestJob(&trace_, id, owner.id());
    if (id == 2) {
      job->retries = 1;
      job->on_complete = [&] { retried_done.Open(); };
      // Its first run ends once the others have arrived, so that its retry
      // queues behind them (the worker may take it before they come).
      job->on_execute = [&, first = true]() mutable {
        if (first) EXPECT_TRUE(all_added.Wait());
        first = false;
      };
    }
    DiskIO::AddFileJob(job);
  }
  all_added.Open();
  EXPECT_TRUE(retried_done.Wait());
  EXPECT_EQ(trace_.Count("c3") + trace_.Count("c4"), 2);
  EXPECT_EQ(trace_.Count("c1"), 0) << "the first worker is still held";
  // The retried job runs again once it is through, wherever the others are.
  std::vector<int> ids = trace_.ExecutedIds();
  auto again = std::find(ids.rbegin(), ids.rend(), 2);
  ASSERT_NE(again, ids.rend());
  ids.erase(std::next(again).base());
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4}));
  {
    std::lock_guard<std::mutex> g(trace_.m);
    for (const Trace::Run& r : trace_.executed) EXPECT_EQ(r.on_disk_thread, r.id == 1) << "job " << r.id;
  }
  release.Open();
  DiskIO::Stop(&disk_);
}

TEST_F(DiskQueue, CpuWorkRunsBesideTheDiskWorkAndJobsAreHandedBackInTheOrderTheyRan) {
  StartWorker();
  OwnerThread owner;
  Latch cpu_entered, cpu_release, last_done;
  // 1 and 3 have CPU work; 1's is held until the disk worker has run them
  // all. 3's is small, but 3 still waits behind 1.
  for (int id = 1; id <= 4; id++) {
    auto* job = new TestJob(&trace_, id, owner.id());
    if (id == 1) {
      job->cpu_work = [&] {
        cpu_entered.Open();
        EXPECT_TRUE(cpu_release.Wait());
      };
    }
    if (id == 3) {
      job->cpu_work = [] {};
      job->cpu_bytes = 1;
    }
    if (id == 4) job->on_destroy = [&] { last_done.Open(); };
    DiskIO::AddJob(job);
  }
  ASSERT_TRUE(cpu_entered.Wait());
  for (int i = 0; i < 500 && trace_.ExecutedIds().size() < 4; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(trace_.ExecutedIds(), (std::vector<int>{1, 2, 3, 4})) << "the disk worker went on";
  EXPECT_EQ(trace_.Count("c1") + trace_.Count("c2") + trace_.Count("c4"), 0) << "none passes the held one";
  cpu_release.Open();
  ASSERT_TRUE(last_done.Wait());
  // Completions keep the order; each job's CPU work comes before its own.
  const std::vector<std::string> log = trace_.Log();
  std::vector<std::string> completed;
  for (const std::string& e : log)
    if (e[0] == 'c') completed.push_back(e);
  EXPECT_EQ(completed, (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
  auto at = [&](const char* e) { return std::find(log.begin(), log.end(), e) - log.begin(); };
  EXPECT_LT(at("w1"), at("c1"));
  EXPECT_LT(at("w3"), at("c3"));
  EXPECT_EQ(trace_.Count("w1") + trace_.Count("w3"), 2);
  EXPECT_EQ(trace_.Count("w1@disk") + trace_.Count("w3@disk"), 0);

  // Small CPU work with nothing ahead of it is done by the disk worker.
  Latch small_done;
  auto* small = new TestJob(&trace_, 7, owner.id());
  small->cpu_work = [] {};
  small->cpu_bytes = DiskIO::kCpuWorkerBytes - 1;
  small->on_destroy = [&] { small_done.Open(); };
  DiskIO::AddJob(small);
  ASSERT_TRUE(small_done.Wait());
  EXPECT_EQ(trace_.Count("w7@disk"), 1);

  // A job whose CPU work is under way when the queue stops still finishes
  // and is handed back; one behind it goes unrun, with the queue.
  Latch entered_again, release_again;
  auto* held = new TestJob(&trace_, 5, owner.id());
  held->cpu_work = [&] {
    entered_again.Open();
    EXPECT_TRUE(release_again.Wait());
  };
  DiskIO::AddJob(held);
  DiskIO::AddJob(new TestJob(&trace_, 6, DiskIO::NetworkOwnerId()));
  ASSERT_TRUE(entered_again.Wait());
  for (int i = 0; i < 500 && trace_.ExecutedIds().size() < 6; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::thread stopper([&] { DiskIO::Stop(&disk_); });
  release_again.Open();
  stopper.join();
  for (const char* d : {"d5", "d6"}) EXPECT_EQ(trace_.Count(d), 1) << d;
  EXPECT_EQ(trace_.Count("c6"), 0);
}

TEST_F(DiskQueue, EachBatchIsAProfilerSampleOfTheJobsItHandedBack) {
  // The queue the profiler's writer would empty.
  Profiler::SetEnabled(true);
  Profiler::OpenQueue();

  StartWorker();
  OwnerThread owner;
  Latch entered, release, retried_done;
  DiskIO::AddJob(Gate(1, &entered, &release, owner.id()));  // a batch of one
  ASSERT_TRUE(entered.Wait());
  // The next batch: job 2 asks to run again, so only 3 and 4 are handed back
  // there; job 2 alone makes the batch after.
  auto* retried = new TestJob(&trace_, 2, owner.id());
  retried->retries = 1;
  retried->on_complete = [&retried_done] { retried_done.Open(); };
  DiskIO::AddJob(retried);
  DiskIO::AddJob(new TestJob(&trace_, 3, owner.id()));
  DiskIO::AddJob(new TestJob(&trace_, 4, owner.id()));
  release.Open();
  ASSERT_TRUE(retried_done.Wait());
  DiskIO::Stop(&disk_);  // the last batch's sample has ended

  std::vector<ProfilerMessagePtr> samples = Profiler::TakeQueue();
  Profiler::CloseQueue();
  Profiler::SetEnabled(false);
  std::vector<uint64_t> values;
  for (const ProfilerMessagePtr& m : samples) {
    if (m->category != kProfileDiskJob) continue;
    EXPECT_LE(m->start, m->end);
    values.push_back(m->value);
  }
  EXPECT_EQ(values, (std::vector<uint64_t>{1, 2, 1}));
}

// Posts an entry job the way a files controller does, from the sync thread.
class PostEntryJob : public SyncThreadMessage {
 public:
  PostEntryJob(std::shared_ptr<EntryJob> job, uint32_t* owner) : job_(std::move(job)), owner_(owner) {}
  void Execute() override {
    // The owner id a files controller is given: the sync thread's.
    DiskIOBatch batch(static_cast<uint32_t>(SyncMessageThread::Instance()->completion_key()));
    *owner_ = batch.owner();
    batch.Post(nullptr, std::move(job_));
  }

 private:
  std::shared_ptr<EntryJob> job_;
  uint32_t* owner_;
};

TEST_F(DiskQueue, EntryJobsFromTheSyncThreadCompleteThereUnderTheCoreLock) {
  StartWorker();
  SyncMessageThread* sync = SyncMessageThread::Instance();
  process_sync_thread::Own(nullptr, DiskIO::SyncThreadCompletionCalls());

  Latch completed;
  auto job = std::make_shared<EntryJob>(&trace_, 1);
  EntryJob* seen = job.get();
  bool on_sync_thread = false, core_locked = false;
  job->on_complete = [&] {
    on_sync_thread = pthread_equal(pthread_self(), sync->thread_id()) != 0;
    core_locked = seen->core_locked;
    completed.Open();
  };
  uint32_t batch_owner = 0;
  SyncMessageThread::PostMessage(new PostEntryJob(std::move(job), &batch_owner));
  ASSERT_TRUE(completed.Wait());

  EXPECT_GE(batch_owner, 2u);
  EXPECT_EQ(static_cast<int32_t>(batch_owner), sync->completion_key());
  EXPECT_TRUE(on_sync_thread);
  EXPECT_TRUE(core_locked);
  {
    std::lock_guard<std::mutex> g(trace_.m);
    ASSERT_EQ(trace_.executed.size(), 1u);
    EXPECT_TRUE(trace_.executed[0].on_disk_thread);
  }
  process_sync_thread::Release();
}

}  // namespace
