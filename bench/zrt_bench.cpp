// zRT version 1 (and the node streams of zRT2). The engine alone: two contexts over the in-memory link of
// the engine tests (no loss, 10 ms each way), moving 16 MiB per run; the
// figure is datagrams handled (both directions) per second of CPU.
// Between two test nodes (two processes on 127.0.0.1): one request channel
// over zRT, zRT2 and TCP, 64 MiB each, MB/s and CPU seconds per GiB of each
// node (the nodes' own measurements), and the sending node's paced thread:
// its wake-ups and its own CPU milliseconds a second, idle and while the
// stream ran.
// Over a link that limits the traffic: the same three streams between a node
// in a device namespace and one behind its router, when the benchmark runs
// inside "netns_run --veth" (tests/tools/netns_run.cpp) with a link that has
// a rate and a delay: the emulated link of link_emu, e.g. (one command line)
//   netns_run --veth --link "rate=100mbit delay=10ms queue=50ms"
//     qvbench --benchmark_filter=OverLink
// which gives 20 ms of round trip; each stream runs at 0%, 1% and 5% loss,
// set on the link before it starts (a fresh pair of nodes each, so that a
// stream that stalls does not hold up the next). With "--qdisc ARGS" (netem
// or tbf) instead, only the 0% rows run, over the link as the qdisc made it.
// Outside such a run these are skipped.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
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
      b.set_launcher(
          {nodetest::node_binary().replace(nodetest::node_binary().rfind("test_node"), 9, "netns_run"), "--router"});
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

// The pair on 127.0.0.1, kept for every loopback run.
Pair& loopback_pair() {
  static Pair* loopback = new Pair(false);
  return *loopback;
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

// Sets the emulated link's loss (percent) before a stream over it; false
// where the link's loss cannot be set (no link_emu), unless it is 0.
bool set_link_loss(int percent) {
  const char* fd = getenv("QV_LINK_CONTROL_FD");
  if (!fd) return percent == 0;
  std::string line = "loss=" + std::to_string(percent) + "\n";
  if (write(atoi(fd), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // read by the link's loop
  return true;
}

void Stream(benchmark::State& state, const char* kind, bool over_link) {
  // On the lossy link the smaller size keeps TCP's runs within a minute.
  int loss = over_link ? static_cast<int>(state.range(0)) : 0;
  const int kMiB = !over_link ? 64 : loss == 0 ? 32 : 8;
  if (over_link && !getenv("QV_NETNS_ROUTER_FD")) {
    state.SkipWithError("runs inside netns_run --veth --link SETTINGS (or --qdisc ARGS)");
    return;
  }
  if (over_link && !set_link_loss(loss)) {
    state.SkipWithError("the link's loss is set only through netns_run --veth --link");
    return;
  }
  std::unique_ptr<Pair> fresh;
  if (over_link) fresh = std::make_unique<Pair>(true);
  Pair& p = over_link ? *fresh : loopback_pair();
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
    // A stream that has not ended in two minutes counts as failed.
    std::string line = p.a.Ask(std::string("bench ") + kind + " " + std::to_string(kMiB), "bench ", 120000);
    char got[16] = {};
    long long moved = 0;
    double seconds = 0;
    if (sscanf(line.c_str(), "bench %15s %lld %lf", got, &moved, &seconds) != 3 || moved != int64_t{kMiB} << 20) {
      state.SkipWithError(("transfer failed (or over two minutes): " + line).c_str());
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
// The streams over the link, by loss in percent.
BENCHMARK(BM_Zrt2StreamOverLink)->Arg(0)->Arg(1)->Arg(5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ZrtStreamBetweenNodes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TcpStreamBetweenNodes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ZrtStreamOverLink)->Arg(0)->Arg(1)->Arg(5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TcpStreamOverLink)->Arg(0)->Arg(1)->Arg(5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
