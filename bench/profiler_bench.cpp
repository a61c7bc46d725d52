// The cost of a profiler sample to the thread that takes it: a flag test
// while profiling is off; one allocation and one locked append while it is
// on with the writer thread running.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "core/ProfilerWriter.h"

namespace {

void BM_ProfilerSample_Off(benchmark::State& state) {
  Profiler::SetEnabled(false);
  for (auto _ : state) {
    ProfilerScope s(kProfileFileRead);
    s.set_value(4096);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ProfilerSample_Off);

// The writer is started and stopped by the first benchmark thread, before
// and after the timed loop that all threads enter together.
void BM_ProfilerSample_On(benchmark::State& state) {
  static Thread thread;
  std::string path = "/tmp/qvbench-profiler-" + std::to_string(getpid()) + ".dat";
  ProfilerThread* p = ProfilerThread::Instance();
  if (state.thread_index() == 0) {
    p->SetPathForTest(path.c_str());
    Profiler::SetEnabled(true);
    p->Start(&thread);
  }
  for (auto _ : state) {
    ProfilerScope s(kProfileFileRead);
    s.set_value(4096);
  }
  if (state.thread_index() == 0) {
    p->Stop(&thread);
    Profiler::SetEnabled(false);
    p->SetPathForTest(nullptr);
    unlink(path.c_str());
    unlink((path + ".old").c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProfilerSample_On)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
