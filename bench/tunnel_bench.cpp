// A request channel between two test nodes (two processes on 127.0.0.1):
// MB/s of 64 KiB messages through the tunnel the nodes made, against the
// same transfer over a direct connection with the folder handshake, and
// through the tunnel of a managed folder's two users (TLS with their
// certificates instead of the folder key's handshake), and through a tunnel
// over the test relay server between nodes whose direct transports are off.
// Each run moves 64 MiB with at most 16 MiB unacknowledged; the time is the
// sending node's own measurement (manual time). Compare the rates; the
// relayed run reports its rate against the tunnel's of the same run
// ("vs_tunnel", after BM_RequestChannelInTunnel) and the relay server's own
// copying ("relay_MBps_cpu": bytes it forwarded per second of its thread's
// CPU time).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "crypto/SyncSecret.h"
#include "tests/crypto/test_certificates.h"
#include "tests/tools/node_process.h"
#include "tests/tools/relay_server.h"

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

// Two nodes that know each other's ids and can meet only through the relay.
struct RelayedPair {
  relaytest::RelayServer server;
  std::unique_ptr<Pair> nodes;

  RelayedPair() {
    if (!server.Start()) return;
    const std::string key = SyncSecret::GenerateV3().c_str();
    const std::string relay = "127.0.0.1:" + std::to_string(server.port());
    const std::string id_a = "10AA000000000000000000000000000000000001";
    const std::string id_b = "10BB000000000000000000000000000000000002";
    setenv("SYNCFEATURES", "1", 1);
    nodes = std::make_unique<Pair>(
        std::vector<std::string>{"--key", key, "--relay", relay, "--id", id_a, "--peer", id_b + "@127.0.0.1:1"},
        std::vector<std::string>{"--key", key, "--relay", relay, "--id", id_b, "--peer", id_a + "@127.0.0.1:1"});
    unsetenv("SYNCFEATURES");
  }
};

RelayedPair& relayed_pair() {
  static RelayedPair* p = new RelayedPair;
  return *p;
}

// The tunnel's rate of this run, for the relayed run's comparison.
double g_tunnel_rate = 0;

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

// MB/s of the runs so far (0 before any).
double Transfer(benchmark::State& state, Pair& p, const char* kind) {
  if (!p.ok) {
    state.SkipWithError("the test nodes did not find each other (build tests/test_node)");
    return 0;
  }
  double total = 0;
  for (auto _ : state) {
    std::string line = p.a.Ask(std::string("bench ") + kind + " " + std::to_string(kMiB), "bench ", 120000);
    char got_kind[16] = {};
    long long bytes = 0;
    double seconds = 0;
    if (sscanf(line.c_str(), "bench %15s %lld %lf", got_kind, &bytes, &seconds) != 3 || bytes != int64_t{kMiB} << 20) {
      state.SkipWithError(("transfer failed: " + line).c_str());
      return 0;
    }
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{kMiB} << 20));
  return total > 0 ? static_cast<double>(state.iterations()) * kMiB * 1.048576 / total : 0;
}

void BM_RequestChannelDirect(benchmark::State& state) { Transfer(state, pair(), "direct"); }
void BM_RequestChannelInTunnel(benchmark::State& state) { g_tunnel_rate = Transfer(state, pair(), "tunnel"); }
void BM_RequestChannelInRelayedTunnel(benchmark::State& state) {
  RelayedPair& p = relayed_pair();
  if (!p.nodes) {
    state.SkipWithError("the test relay server did not start");
    return;
  }
  const uint64_t bytes = p.server.forwarded();
  const double cpu = p.server.cpu_seconds();
  const double rate = Transfer(state, *p.nodes, "tunnel");
  if (rate > 0 && g_tunnel_rate > 0) state.counters["vs_tunnel"] = rate / g_tunnel_rate;
  const double relay_cpu = p.server.cpu_seconds() - cpu;
  if (relay_cpu > 0)
    state.counters["relay_MBps_cpu"] = static_cast<double>(p.server.forwarded() - bytes) / 1e6 / relay_cpu;
}
void BM_RequestChannelInManagedTunnel(benchmark::State& state) { Transfer(state, managed_pair(), "tunnel"); }

}  // namespace

BENCHMARK(BM_RequestChannelDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RequestChannelInTunnel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RequestChannelInRelayedTunnel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RequestChannelInManagedTunnel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
