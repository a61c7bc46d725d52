// Handing work to the sync thread: the cost of one post (an append under the
// queue mutex and an alert), and the round trip of a batch of messages from
// posting until the last one has run under the core lock.
#include <benchmark/benchmark.h>

#include <atomic>

#include "runtime/SyncMessageThread.h"

namespace {

std::atomic<int64_t> g_ran{0};

class CountMessage : public SyncThreadMessage {
 public:
  void Execute() override { g_ran.fetch_add(1, std::memory_order_relaxed); }
};

void BM_SyncThread_PostAndRunBatch(benchmark::State& state) {
  const int64_t batch = state.range(0);
  SyncMessageThread thread;
  Thread handle;
  thread.Start(&handle);
  for (auto _ : state) {
    int64_t target = g_ran.load() + batch;
    for (int64_t i = 0; i < batch; i++) thread.Post(new CountMessage);
    while (g_ran.load(std::memory_order_relaxed) < target) {
    }
  }
  thread.Stop(&handle);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SyncThread_PostAndRunBatch)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();

// Posting only: the thread is not started, so the queue just grows; it is
// emptied (unexecuted) when the thread object goes.
void BM_SyncThread_PostOnly(benchmark::State& state) {
  auto* thread = new SyncMessageThread;
  int64_t n = 0;
  for (auto _ : state) {
    thread->Post(new CountMessage);
    if (++n == 100000) {
      state.PauseTiming();
      delete thread;
      thread = new SyncMessageThread;
      n = 0;
      state.ResumeTiming();
    }
  }
  delete thread;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncThread_PostOnly);

}  // namespace
