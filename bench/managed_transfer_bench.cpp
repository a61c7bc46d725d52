// One large file of random bytes through a folder between two daemons of one
// user on 127.0.0.1, in a managed folder (its peers meet in TLS tunnels)
// against an unmanaged folder (SRP tunnels), in the same run: B joins A's
// identity, A makes both folders (the managed one with the tests' tool while
// stopped, the other through the API), the master folder carries both to B;
// then a file is moved into A's unmanaged folder and timed until B's copy is
// alike, then the same for the managed folder, and a second round in the
// other order. Reported: seconds of both rounds and MB/s of each kind, and
// managed/unmanaged (the time ratio). Files of 64 MiB by default;
// QV_BENCH_MANAGED_MIB=1024 moves the full 1 GiB (about 9 GiB of free disk
// needed: four files on A and their copies on B).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/random_file.h"
#include "tests/daemon/user_devices.h"

namespace {

using namespace user_devices;

// QV_BENCH_MANAGED_MIB, else 64 MiB.
uint64_t bench_size() {
  const char* mib = getenv("QV_BENCH_MANAGED_MIB");
  const long n = mib ? atol(mib) : 0;
  return uint64_t(n > 0 ? n : 64) << 20;
}

// Seconds from moving a new file of random bytes into A's folder until B's
// folder is alike (the file is written beside the folder first, untimed);
// negative when it never is.
double time_transfer(const std::string& dir, const std::string& on_a, const std::string& on_b, uint64_t size, int n) {
  const std::string prepared = dir + "/prepared-" + std::to_string(n);
  std::mt19937_64 rng(7 + n);
  if (!write_random(prepared, size, rng)) return -1;
  auto t0 = std::chrono::steady_clock::now();
  // A new link, not a move: the folder sees a whole new file at once.
  const bool linked = link(prepared.c_str(), (on_a + "/big-" + std::to_string(n) + ".bin").c_str()) == 0;
  unlink(prepared.c_str());
  if (!linked) return -1;
  if (!sync_pair::wait_converged(on_a, on_b, 1800).empty()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ManagedFolderAgainstUnmanaged(benchmark::State& state) {
  const uint64_t size = bench_size();
  for (auto _ : state) {
    TempDir dir;
    UserDevice devices[2];
    if (!dir.ok() || !configure(dir, devices)) {
      state.SkipWithError("no storage folders");
      return;
    }
    const std::string store = dir / "store-b";
    std::string failed = join(dir, devices, store);
    UserDevice& a = devices[0];
    const std::string managed = dir / "managed", plain = dir / "plain";
    std::string error;
    ManagedFolder made;
    if (failed.empty() && a.Stop() != 0) failed = "A did not stop";
    if (failed.empty() && !make_managed_folder(a.storage, managed, &made, &error)) failed = error;
    if (failed.empty() && !a.Start(dir)) failed = "A did not restart";
    mkdir(plain.c_str(), 0755);
    if (failed.empty() && a.Call("method=add_folder&force=1&dir=" + plain).find("\"error\": 0") == std::string::npos)
      failed = "the unmanaged folder was not added";
    // Both folders are on B before anything is timed.
    auto ready = [&](const std::string& name) {
      return wait_until([&] { return access((store + "/" + name + "/.sync").c_str(), F_OK) == 0; }, 300, 500);
    };
    if (failed.empty() && (!ready("plain") || !ready("managed"))) failed = "the folders did not reach B";
    if (!failed.empty()) {
      devices[0].Stop();
      devices[1].Stop();
      state.SkipWithError(failed.c_str());
      return;
    }
    // Two rounds, the second in the other order, so that neither kind is
    // always the first to move data.
    double unmanaged_s = 0, managed_s = 0;
    bool converged = true;
    for (int round = 0; round < 2 && converged; round++) {
      for (int k = 0; k < 2 && converged; k++) {
        const bool managed_now = (k == 1) != (round == 1);
        const double s = managed_now ? time_transfer(dir.path(), managed, store + "/managed", size, round * 2 + k)
                                     : time_transfer(dir.path(), plain, store + "/plain", size, round * 2 + k);
        converged = s > 0;
        (managed_now ? managed_s : unmanaged_s) += s;
      }
    }
    devices[0].Stop();
    devices[1].Stop();
    if (!converged) {
      state.SkipWithError("a folder did not converge");
      return;
    }
    state.SetIterationTime(unmanaged_s + managed_s);
    const double mb = 2 * double(size) / 1e6;
    state.counters["unmanaged_s"] = unmanaged_s;
    state.counters["managed_s"] = managed_s;
    state.counters["unmanaged_MBps"] = mb / unmanaged_s;
    state.counters["managed_MBps"] = mb / managed_s;
    state.counters["managed/unmanaged"] = managed_s / unmanaged_s;
  }
}
BENCHMARK(BM_ManagedFolderAgainstUnmanaged)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
