// zRT version 1 (and the node streams of zRT2). The engine alone: two contexts over the in-memory link of
// the engine tests (no loss, 10 ms each way), moving 16 MiB per run; the
// figure is datagrams handled (both directions) per second of CPU.
// Between two test nodes (two processes on 127.0.0.1): one request channel
// over zRT, zRT2 and TCP, 64 MiB each, MB/s and CPU seconds per GiB of each
// node (the nodes' own measurements), and the sending node's paced thread:
// its wake-ups and its own CPU milliseconds a second, idle and while the
// stream ran.
// Over a link that limits the traffic: the same two streams between a node
// in a device namespace and one behind its router, when the benchmark runs
// inside "netns_run --veth --qdisc ARGS" (tests/tools/netns_run.cpp), e.g.
//   netns_run --veth --qdisc "netem delay 20ms rate 100mbit loss 1%"
//     qvbench --benchmark_filter=OverLink  (one command line)
// or "tbf rate 100mbit burst 64kb latency 50ms" where the kernel has no
// netem. Outside such a run these two are skipped.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "crypto/SyncSecret.h"
#include "tests/net/zrt_link_support.h"
#include "tests/tools/node_process.h"

namespace {

void BM_ZrtEngineInMemory(benchmark::State& state) {
  const size_t bytes = 16u << 20;
  std::string data = zrttest::pattern(bytes, 1);
  uint64_t datagrams = 0;
  for (auto _ : state) {
    zrttest::Link link;
    link.connect();
    link.run_until([&] { return link.a.connected() && link.b.socket; }, 2000);
    link.a.to_send = data;
    link.a.pump();
    if (!link.run_until([&] { return link.b.received.size() == bytes; }, 600000)) {
      state.SkipWithError("the stream did not arrive");
      return;
    }
    datagrams += link.delivered;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["datagrams"] = benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
}

// Two nodes that found each other, started once for every run; the
// benchmark's channels go straight to the other node's peer port. On the
// link, b runs in the router's namespace.
struct Pair {
  nodetest::NodeProcess a, b;
  bool ok = false;

  explicit Pair(bool over_link) {
    std::string key = SyncSecret::GenerateV3().c_str();
    std::string ip_a = "127.0.0.1", ip_b = "127.0.0.1";
    if (over_link) {
      if (!getenv("QV_NETNS_ROUTER_FD")) return;
      b.set_launcher({nodetest::node_binary().replace(nodetest::node_binary().rfind("test_node"), 9, "netns_run"),
                      "--router"});
      ip_a = "10.77.0.2";
      ip_b = "10.77.0.1";
    }
    int pa = 0, pb = 0;
    if (!b.StartReady({"--key", key, "--zrt", "--zrt2", "--bind", ip_b}, &pb)) return;
    if (!a.StartReady({"--key", key, "--zrt", "--zrt2", "--bind", ip_a, "--host", ip_b + ":" + std::to_string(pb)},
                      &pa))
      return;
    ok = !a.WaitFor("found ", 20000).empty() && !b.WaitFor("found ", 20000).empty();
  }
};

Pair& pair(bool over_link) {
  static Pair* loopback = nullptr;
  static Pair* link = nullptr;
  Pair*& p = over_link ? link : loopback;
  if (!p) p = new Pair(over_link);
  return *p;
}

// The CPU seconds a node used so far ("zrt ... cpu=C").
double node_cpu(nodetest::NodeProcess& n) {
  std::string line = n.Ask("zrt", "zrt ", 10000);
  size_t at = line.find("cpu=");
  return at == std::string::npos ? 0 : atof(line.c_str() + at + 4);
}

// The paced thread's wake-ups, datagrams and CPU seconds so far
// ("zrt2 wakeups=W sent=S cpu=C").
struct Paced {
  double wakeups = 0, sent = 0, cpu = 0;
};
Paced paced(nodetest::NodeProcess& n) {
  Paced p;
  sscanf(n.Ask("zrt2", "zrt2 ", 10000).c_str(), "zrt2 wakeups=%lf sent=%lf cpu=%lf", &p.wakeups, &p.sent, &p.cpu);
  return p;
}

void Stream(benchmark::State& state, const char* kind, bool over_link) {
  constexpr int kMiB = 64;
  if (over_link && !getenv("QV_NETNS_ROUTER_FD")) {
    state.SkipWithError("runs inside netns_run --veth --qdisc ARGS");
    return;
  }
  Pair& p = pair(over_link);
  if (!p.ok) {
    state.SkipWithError("the test nodes did not find each other (build tests/test_node)");
    return;
  }
  auto idle0 = paced(p.a);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto idle1 = paced(p.a);
  auto t0 = std::chrono::steady_clock::now();
  double cpu_a = node_cpu(p.a), cpu_b = node_cpu(p.b);
  for (auto _ : state) {
    std::string line = p.a.Ask(std::string("bench ") + kind + " " + std::to_string(kMiB), "bench ", 300000);
    char got[16] = {};
    long long moved = 0;
    double seconds = 0;
    if (sscanf(line.c_str(), "bench %15s %lld %lf", got, &moved, &seconds) != 3 || moved != int64_t{kMiB} << 20) {
      state.SkipWithError(("transfer failed: " + line).c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
  double busy = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto sent = paced(p.a);
  state.counters["paced_wakeups_per_s_idle"] = (idle1.wakeups - idle0.wakeups) / 2;
  state.counters["paced_wakeups_per_s_sending"] = (sent.wakeups - idle1.wakeups) / busy;
  state.counters["paced_datagrams"] = sent.sent - idle1.sent;
  state.counters["paced_cpu_ms_per_s_idle"] = (idle1.cpu - idle0.cpu) * 1000 / 2;
  state.counters["paced_cpu_ms_per_s_sending"] = (sent.cpu - idle1.cpu) * 1000 / busy;
  double gib = static_cast<double>(state.iterations()) * kMiB / 1024;
  state.counters["sender_cpu_s_per_GiB"] = (node_cpu(p.a) - cpu_a) / gib;
  state.counters["receiver_cpu_s_per_GiB"] = (node_cpu(p.b) - cpu_b) / gib;
  state.SetBytesProcessed(state.iterations() * (int64_t{kMiB} << 20));
}

void BM_ZrtStreamBetweenNodes(benchmark::State& state) { Stream(state, "zrt", false); }
void BM_Zrt2StreamBetweenNodes(benchmark::State& state) { Stream(state, "zrt2", false); }
void BM_Zrt2StreamOverLink(benchmark::State& state) { Stream(state, "zrt2", true); }
void BM_TcpStreamBetweenNodes(benchmark::State& state) { Stream(state, "direct", false); }
void BM_ZrtStreamOverLink(benchmark::State& state) { Stream(state, "zrt", true); }
void BM_TcpStreamOverLink(benchmark::State& state) { Stream(state, "direct", true); }

}  // namespace

BENCHMARK(BM_ZrtEngineInMemory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Zrt2StreamBetweenNodes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Zrt2StreamOverLink)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ZrtStreamBetweenNodes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TcpStreamBetweenNodes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ZrtStreamOverLink)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TcpStreamOverLink)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
