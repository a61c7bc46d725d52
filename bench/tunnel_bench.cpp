// A request channel between two test nodes (two processes on 127.0.0.1):
// MB/s of 64 KiB messages through the tunnel the nodes made, against the
// same transfer over a direct connection with the folder handshake. Each
// run moves 64 MiB with at most 16 MiB unacknowledged; the time is the
// sending node's own measurement (manual time). Compare the two rates.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "crypto/SyncSecret.h"
#include "tests/tools/node_process.h"

namespace {

constexpr int kMiB = 64;

// Two nodes that found each other, started once for every run.
struct Pair {
  nodetest::NodeProcess a, b;
  bool ok = false;

  Pair() {
    std::string key = SyncSecret::GenerateV3().c_str();
    int pa = 0, pb = 0;
    if (!b.StartReady({"--key", key}, &pb)) return;
    if (!a.StartReady({"--key", key, "--host", "127.0.0.1:" + std::to_string(pb)}, &pa)) return;
    ok = !a.WaitFor("found ", 20000).empty() && !b.WaitFor("found ", 20000).empty();
  }
};

Pair& pair() {
  static Pair* p = new Pair;
  return *p;
}

void Transfer(benchmark::State& state, const char* kind) {
  Pair& p = pair();
  if (!p.ok) {
    state.SkipWithError("the test nodes did not find each other (build tests/test_node)");
    return;
  }
  for (auto _ : state) {
    std::string line = p.a.Ask(std::string("bench ") + kind + " " + std::to_string(kMiB), "bench ", 120000);
    char got_kind[16] = {};
    long long bytes = 0;
    double seconds = 0;
    if (sscanf(line.c_str(), "bench %15s %lld %lf", got_kind, &bytes, &seconds) != 3 ||
        bytes != int64_t{kMiB} << 20) {
      state.SkipWithError(("transfer failed: " + line).c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{kMiB} << 20));
}

void BM_RequestChannelDirect(benchmark::State& state) { Transfer(state, "direct"); }
void BM_RequestChannelInTunnel(benchmark::State& state) { Transfer(state, "tunnel"); }

}  // namespace

BENCHMARK(BM_RequestChannelDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RequestChannelInTunnel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
