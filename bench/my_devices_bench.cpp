// Two qvsync daemons of one user on 127.0.0.1 (A made its identity, B joined
// with A's master key, B adds every folder in full): the time from adding a
// new folder with one small file on A until that file is on B below B's
// folders storage path, against the time from changing one file of a folder
// both already have until B holds the new bytes. The first goes through the
// master folder (record written, carried, read and applied, the folder made
// and joined); the second is the plain sync of a running folder. Counters:
// "new_folder_ms", "changed_file_ms" and their "ratio". Runs the qvsync binary
// built beside this benchmark's folder; release build, run by hand.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "bench/qvsync_binary.h"
#include "bench/web_bench_support.h"
#include "tests/common/temp_dir.h"
#include "tests/daemon/daemon_config.h"

namespace {

using namespace webbench;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;

// One daemon of the pair and its version-1 session.
struct Device {
  std::string storage, conf, jar, port, token;
  pid_t pid = -1;

  std::string Curl(const std::string& path) const {
    return command_output("curl -s -u admin:s3cret -c " + jar + " -b " + jar + " 'http://127.0.0.1:" + port + path +
                          "'");
  }
  bool Start(const std::string& out) {
    pid = spawn({qvsync_binary_path(), "--config", conf}, out);
    if (!wait_for([&] { return !slurp(storage + "/http.port").empty(); }, 60)) return false;
    port = slurp(storage + "/http.port");
    return wait_for(
        [&] {
          std::string got = Curl("/api/v2/token");
          size_t at = got.find("\"token\": \"");
          if (at == std::string::npos) return false;
          token = got.substr(at + 10, 64);
          return true;
        },
        30);
  }
  std::string Call(const std::string& query) const { return Curl("/api?" + query + "&token=" + token); }
  ~Device() { stop(pid); }
};

// The text of a string member of a reply ("" when absent).
std::string Member(const std::string& body, const std::string& key) {
  size_t at = body.find("\"" + key + "\": \"");
  if (at == std::string::npos) return "";
  at += key.size() + 5;
  return body.substr(at, body.find('"', at) - at);
}

// Polls every millisecond until the file holds `bytes`; false after 120 s.
bool WaitForBytes(const std::string& path, const std::string& bytes) {
  auto end = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < end) {
    if (slurp(path) == bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

double Ms(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

void BM_MyDevices_NewFolderAgainstChangedFile(benchmark::State& state) {
  if (access(qvsync_binary_path().c_str(), X_OK) != 0) return state.SkipWithError("qvsync is not built");
  TempDir dir;
  Device sides[2];
  const int ports[2] = {free_port(), free_port()};
  for (int i = 0; i < 2; i++) {
    Device& d = sides[i];
    d.storage = dir / (i == 0 ? "a" : "b");
    d.conf = dir / (i == 0 ? "a.conf" : "b.conf");
    d.jar = dir / (i == 0 ? "a.jar" : "b.jar");
    mkdir(d.storage.c_str(), 0700);
    const std::string extra = ", \"listening_port\": " + std::to_string(ports[i]) +
                              ", \"folder_defaults.known_hosts\": \"127.0.0.1:" + std::to_string(ports[1 - i]) +
                              "\", \"folder_defaults.use_lan_broadcast\": false, \"folder_defaults.use_relay\": "
                              "false, \"folder_defaults.use_tracker\": false";
    spill(d.conf, daemon_config(d.storage, i == 0 ? "bench-a" : "bench-b", extra, kLoopbackOnly,
                                "{\"listen\": \"127.0.0.1:0\", \"login\": \"admin\", \"password\": \"s3cret\"}"));
  }
  Device& a = sides[0];
  Device& b = sides[1];
  pid_t made = spawn({qvsync_binary_path(), "--config", a.conf, "--identity", "bench"}, dir / "identity.out");
  int status = 0;
  if (waitpid(made, &status, 0) != made || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return state.SkipWithError("the identity was not made");
  if (!a.Start(dir / "a.out") || !b.Start(dir / "b.out")) return state.SkipWithError("a daemon did not start");
  const std::string identity = Member(a.Call("method=get_identity"), "id");
  const std::string key = Member(a.Call("method=get_my_devices"), "secret");
  const std::string store = dir / "store-b";
  mkdir(store.c_str(), 0755);
  b.Call("method=connect_my_devices&secret=" + key);
  if (identity.empty() || !wait_for([&] { return Member(b.Call("method=get_identity"), "id") == identity; }, 120))
    return state.SkipWithError("B did not join A's identity");
  b.Call("method=set_my_devices&sync_level=2&storage_path=" + store);

  // The folder both have, one of its files changed per round. Each file
  // changes once: a path that changes again soon waits longer before it is
  // looked at (the scanner's debounce), which is not what is measured here.
  const std::string shared = dir / "shared";
  mkdir(shared.c_str(), 0755);
  for (int i = 1; i <= kRounds; i++) spill(shared + "/f" + std::to_string(i) + ".txt", "round 0\n");
  a.Call("method=add_folder&force=1&dir=" + shared);
  const std::string last = "/shared/f" + std::to_string(kRounds) + ".txt";
  if (!WaitForBytes(store + last, "round 0\n")) return state.SkipWithError("B did not get A's folder");

  double new_ms = 0, changed_ms = 0;
  int rounds = 0;
  for (auto _ : state) {
    rounds++;
    const std::string name = "new" + std::to_string(rounds);
    const std::string bytes = "round " + std::to_string(rounds) + "\n";
    mkdir((dir / name).c_str(), 0755);
    spill(dir / name + "/f.txt", bytes);
    auto start = Clock::now();
    a.Call("method=add_folder&force=1&dir=" + dir / name);
    if (!WaitForBytes(store + "/" + name + "/f.txt", bytes))
      return state.SkipWithError("the new folder did not arrive");
    double one = Ms(start);
    new_ms += one;
    state.SetIterationTime(one / 1000);

    const std::string changed = "/f" + std::to_string(rounds) + ".txt";
    start = Clock::now();
    spill(shared + changed, bytes);
    if (!WaitForBytes(store + "/shared" + changed, bytes))
      return state.SkipWithError("the changed file did not arrive");
    changed_ms += Ms(start);
  }
  if (rounds > 0 && changed_ms > 0) {
    state.counters["new_folder_ms"] = new_ms / rounds;
    state.counters["changed_file_ms"] = changed_ms / rounds;
    state.counters["ratio"] = new_ms / changed_ms;
  }
}
BENCHMARK(BM_MyDevices_NewFolderAgainstChangedFile)
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);

}  // namespace
