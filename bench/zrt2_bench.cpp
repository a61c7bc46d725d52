// zRT2. The engine alone: two contexts over the in-memory link of the
// engine tests (10 ms each way; no loss, then 1% and 5%), moving 16 MiB per
// run; the figures are bytes per second of CPU and the rate it settled at.
// Between two test nodes, one request channel of 64 MiB over zRT2, zRT and
// TCP: on 127.0.0.1, and over a link that limits the traffic when the
// benchmark runs inside "netns_run --veth --qdisc ARGS"
// (tests/tools/netns_run.cpp), e.g.
//   netns_run --veth --qdisc "tbf rate 100mbit burst 64kb latency 50ms"
//     qvbench --benchmark_filter=Zrt2Bench  (one command line)
// ("netem delay 20ms rate 100mbit loss 1%" where the kernel has netem).
// Outside such a run the link rows are skipped. Each node row reports the
// sender's paced thread: wake-ups per second while the stream ran and
// while idle, and the datagrams it sent.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "crypto/SyncSecret.h"
#include "tests/net/zrt2_link_support.h"
#include "tests/tools/node_process.h"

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

struct Nodes {
  nodetest::NodeProcess a, b;
  bool ok = false;

  explicit Nodes(bool over_link) {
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

Nodes& nodes(bool over_link) {
  static Nodes* loopback = nullptr;
  static Nodes* link = nullptr;
  Nodes*& p = over_link ? link : loopback;
  if (!p) p = new Nodes(over_link);
  return *p;
}

// The sender's paced thread: "zrt2 wakeups=W sent=S" .
std::pair<double, double> paced(nodetest::NodeProcess& n) {
  double w = 0, s = 0;
  sscanf(n.Ask("zrt2", "zrt2 ", 10000).c_str(), "zrt2 wakeups=%lf sent=%lf", &w, &s);
  return {w, s};
}

void Stream(benchmark::State& state, const char* kind, bool over_link) {
  constexpr int kMiB = 64;
  if (over_link && !getenv("QV_NETNS_ROUTER_FD")) {
    state.SkipWithError("runs inside netns_run --veth --qdisc ARGS");
    return;
  }
  Nodes& p = nodes(over_link);
  if (!p.ok) {
    state.SkipWithError("the test nodes did not find each other (build tests/test_node)");
    return;
  }
  auto idle0 = paced(p.a);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto idle1 = paced(p.a);
  auto t0 = std::chrono::steady_clock::now();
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
  double busy_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto sent = paced(p.a);
  state.counters["paced_wakeups_per_s_idle"] = (idle1.first - idle0.first) / 2;
  state.counters["paced_wakeups_per_s_sending"] = (sent.first - idle1.first) / busy_s;
  state.counters["paced_datagrams"] = sent.second - idle1.second;
  state.SetBytesProcessed(state.iterations() * (int64_t{kMiB} << 20));
}

void BM_Zrt2Bench_Zrt2Loopback(benchmark::State& s) { Stream(s, "zrt2", false); }
void BM_Zrt2Bench_ZrtLoopback(benchmark::State& s) { Stream(s, "zrt", false); }
void BM_Zrt2Bench_TcpLoopback(benchmark::State& s) { Stream(s, "direct", false); }
void BM_Zrt2Bench_Zrt2OverLink(benchmark::State& s) { Stream(s, "zrt2", true); }
void BM_Zrt2Bench_ZrtOverLink(benchmark::State& s) { Stream(s, "zrt", true); }
void BM_Zrt2Bench_TcpOverLink(benchmark::State& s) { Stream(s, "direct", true); }

}  // namespace

BENCHMARK(BM_Zrt2EngineInMemory)->Arg(0)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Zrt2Bench_Zrt2Loopback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Zrt2Bench_ZrtLoopback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Zrt2Bench_TcpLoopback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Zrt2Bench_Zrt2OverLink)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Zrt2Bench_ZrtOverLink)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Zrt2Bench_TcpOverLink)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
