// A request channel between two test nodes (two processes on 127.0.0.1):
// MB/s of 64 KiB messages through the tunnel the nodes made, against the
// same transfer over a direct connection with the folder handshake, and
// through the tunnel of a managed folder's two users (TLS with their
// certificates instead of the folder key's handshake). Each run moves 64 MiB
// with at most 16 MiB unacknowledged; the time is the sending node's own
// measurement (manual time). Compare the rates.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "crypto/SyncSecret.h"
#include "tests/crypto/test_certificates.h"
#include "tests/tools/node_process.h"

namespace {

constexpr int kMiB = 64;

// Two nodes that found each other, started once for every run.
struct Pair {
  nodetest::NodeProcess a, b;
  bool ok = false;

  // Each node's folder arguments.
  Pair(const std::vector<std::string>& folder_a, const std::vector<std::string>& folder_b) {
    int pa = 0, pb = 0;
    if (!b.StartReady(folder_b, &pb)) return;
    std::vector<std::string> args = folder_a;
    args.insert(args.end(), {"--host", "127.0.0.1:" + std::to_string(pb)});
    if (!a.StartReady(args, &pa)) return;
    ok = !a.WaitFor("found ", 20000).empty() && !b.WaitFor("found ", 20000).empty();
  }
};

Pair& pair() {
  static Pair* p = [] {
    std::string key = SyncSecret::GenerateV3().c_str();
    return new Pair({"--key", key}, {"--key", key});
  }();
  return *p;
}

// Two users of one managed folder, their key files in a folder of /tmp.
Pair& managed_pair() {
  static Pair* p = [] {
    char dir[] = "/tmp/qv_tunnel_bench_XXXXXX";
    if (!mkdtemp(dir)) return new Pair({}, {});
    auto root = tls_test::make_root("bench folder");
    std::string a = tls_test::write_key_file(dir, *root, "alice", 1);
    std::string b = tls_test::write_key_file(dir, *root, "bob", 2);
    return new Pair({"--managed", a}, {"--managed", b});
  }();
  return *p;
}

void Transfer(benchmark::State& state, Pair& p, const char* kind) {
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

void BM_RequestChannelDirect(benchmark::State& state) { Transfer(state, pair(), "direct"); }
void BM_RequestChannelInTunnel(benchmark::State& state) { Transfer(state, pair(), "tunnel"); }
void BM_RequestChannelInManagedTunnel(benchmark::State& state) {
  Transfer(state, managed_pair(), "tunnel");
}

}  // namespace

BENCHMARK(BM_RequestChannelDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RequestChannelInTunnel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RequestChannelInManagedTunnel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
