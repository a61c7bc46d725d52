// The zRT2 engine alone: two contexts over the in-memory link of the engine
// tests (10 ms each way; no loss, 1% and 5% uniform loss), moving 16 MiB or
// what arrives within two simulated minutes; the figures are bytes per
// second of CPU, the rate the controller ended at, and the link's
// throughput in simulated time. The streams between test nodes, over zRT2
// beside zRT and TCP, are in zrt_bench.cpp.
#include <benchmark/benchmark.h>

#include <string>

#include "tests/net/zrt2_link_support.h"

namespace {

void BM_Zrt2EngineInMemory(benchmark::State& state) {
  // 16 MiB, or what arrives within two simulated minutes: at 5% uniform
  // loss the controller may settle near its floor.
  const size_t bytes = 16u << 20;
  zrt2test::LinkOptions options;
  options.loss = static_cast<double>(state.range(0)) / 100;
  std::string data = zrt2test::pattern(bytes, 1);
  uint64_t rate = 0, simulated_ms = 0, moved = 0;
  for (auto _ : state) {
    zrt2test::Link link(options);
    if (!link.connect_both()) {
      state.SkipWithError("no connection");
      return;
    }
    link.a.to_send = data;
    uint64_t start = link.now_us;
    link.a.pump();
    link.run_until([&] { return link.b.received.size() == bytes; }, 120000);
    if (link.b.received != data.substr(0, link.b.received.size())) {
      state.SkipWithError("the stream arrived damaged");
      return;
    }
    simulated_ms += (link.now_us - start) / 1000;
    moved += link.b.received.size();
    rate = link.a.socket->rate.rate;
  }
  state.SetBytesProcessed(static_cast<int64_t>(moved));
  state.counters["final_rate_MBps"] = static_cast<double>(rate) / 1e6;
  state.counters["link_MBps"] = static_cast<double>(moved) / 1e3 / static_cast<double>(simulated_ms ? simulated_ms : 1);
}

}  // namespace

BENCHMARK(BM_Zrt2EngineInMemory)->Arg(0)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(2);
