// A daemon's full rebuild after a change of network against its start: A
// holds 100 folders whose peer B (behind the veth pair of a test namespace)
// keeps a tunnel open to each. An address added to or removed from A's
// interface makes A rebuild (sockets failed, ports bound again, every folder
// stopped and started); the rebuild's own log line gives its time from the
// change of kind to every folder started. The start is A's from the process
// start to "Core is up" with the same folders. Reports both and their ratio:
// a rebuild should cost no more than a start. Runs only inside
// "netns_run --veth" (tests/tools/netns_run.cpp):
//   netns_run --veth qvbench --benchmark_filter=NetworkRebuild
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/interface_address.h"
#include "tests/common/temp_dir.h"
#include "tests/daemon/daemon_config.h"
#include "tests/daemon/daemon_process.h"
#include "tests/daemon/sync_pair.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFolders = 100;
constexpr uint32_t kExtraIp = 0x0A4D0032;  // 10.77.0.50, "qvdev0:1"

int count(const std::string& text, const std::string& part, size_t from = 0) {
  int n = 0;
  for (size_t at = text.find(part, from); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

bool wait_for(const std::function<bool()>& done, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

struct Side {
  std::string storage, conf;
  std::string Log() const { return slurp_file(storage + "/sync.log"); }
};

// Writes a side's configuration: its 100 folders, each knowing the other side.
Side make_side(const TempDir& dir, const char* name, const std::string& interface, uint16_t port,
               const std::string& peer, const std::vector<std::string>& secrets) {
  Side s;
  s.storage = dir / (std::string("storage") + name);
  s.conf = dir / (std::string("sync") + name + ".conf");
  mkdir(s.storage.c_str(), 0700);
  std::string folders;
  for (int i = 0; i < kFolders; i++) {
    const std::string path = dir / (std::string("folder") + name + std::to_string(i));
    mkdir(path.c_str(), 0755);
    folders += (i ? ", " : "") + loopback_folder(secrets[i], path, ", \"known_hosts\": [\"" + peer + "\"]");
  }
  const std::string text = daemon_config(
      s.storage, name, ", \"listening_port\": " + std::to_string(port) + ", \"shared_folders\": [" + folders + "]",
      ", \"bind_interface\": \"" + interface + "\", \"use_upnp\": false");
  if (FILE* f = fopen(s.conf.c_str(), "w")) {
    fputs(text.c_str(), f);
    fclose(f);
  }
  return s;
}

// The microseconds of the last rebuild line after `from`, or -1.
int64_t rebuild_us(const std::string& log, size_t from) {
  const std::string mark = "Network rebuilt for WIRED_NETWORK in ";
  const size_t at = log.rfind(mark);
  if (at == std::string::npos || at < from) return -1;
  return strtoll(log.c_str() + at + mark.size(), nullptr, 10);
}

void BM_NetworkRebuildAgainstStart(benchmark::State& state) {
  const char* router = getenv("QV_NETNS_ROUTER_FD");
  if (!router) {
    state.SkipWithError("runs inside netns_run --veth");
    return;
  }
  const int router_fd = atoi(router);
  TempDir dir;
  std::vector<std::string> secrets;
  for (int i = 0; i < kFolders; i++) secrets.push_back(fresh_secret());
  const uint16_t port_a = sync_pair::free_port(), port_b = sync_pair::free_port();
  Side a = make_side(dir, "A", "qvdev0", port_a, "10.77.0.1:" + std::to_string(port_b), secrets);
  Side b = make_side(dir, "B", "qvrtr0", port_b, "10.77.0.2:" + std::to_string(port_a), secrets);

  Daemon daemon_b(dir, {"--config", b.conf}, {}, [router_fd] {
    if (setns(router_fd, CLONE_NEWNET) != 0) _exit(122);
  });
  auto start_a = [&]() -> std::unique_ptr<Daemon> {
    const size_t from = a.Log().size();
    auto d = std::make_unique<Daemon>(dir, std::vector<std::string>{"--config", a.conf});
    if (!wait_for([&] { return a.Log().find("Core is up", from) != std::string::npos; }, 120)) return nullptr;
    return d;
  };
  // The first start makes the folders' databases; the start measured is the
  // second, as a rebuild finds them made too.
  std::unique_ptr<Daemon> daemon_a = start_a();
  if (!daemon_a) {
    state.SkipWithError("A did not come up");
    return;
  }
  daemon_a->Signal(SIGTERM);
  daemon_a->Wait(60);
  const auto t0 = Clock::now();
  daemon_a = start_a();
  const double start_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  if (!daemon_a) {
    state.SkipWithError("A did not come up again");
    return;
  }
  // Every folder's tunnel to B is open before each rebuild.
  auto tunnels_open = [&](size_t from) {
    return wait_for([&] { return count(a.Log(), "connected, endpoint: 10.77.0.1", from) >= kFolders; }, 120);
  };
  if (!tunnels_open(0)) {
    state.SkipWithError("A's folders did not all find B");
    return;
  }
  double total_us = 0;
  bool added = false;
  for (auto _ : state) {
    const size_t from = a.Log().size();
    added = !added;
    if (!netns_iface::set_address("qvdev0:1", added ? kExtraIp : 0, 0xFFFFFF00)) {
      state.SkipWithError("the address could not be changed");
      return;
    }
    int64_t us = -1;
    if (!wait_for([&] { return (us = rebuild_us(a.Log(), from)) >= 0; }, 60)) {
      state.SkipWithError("A did not rebuild");
      return;
    }
    state.SetIterationTime(static_cast<double>(us) / 1e6);
    total_us += static_cast<double>(us);
    state.PauseTiming();
    tunnels_open(from);
    state.ResumeTiming();
  }
  const double rebuild = total_us / static_cast<double>(state.iterations());
  state.counters["rebuild_ms"] = rebuild / 1000;
  state.counters["start_to_core_up_ms"] = start_us / 1000;
  state.counters["rebuild_per_start"] = rebuild / start_us;
  daemon_a->Signal(SIGTERM);
  daemon_a->Wait(60);
  daemon_b.Signal(SIGTERM);
  daemon_b.Wait(60);
}
BENCHMARK(BM_NetworkRebuildAgainstStart)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
