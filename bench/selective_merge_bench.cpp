// What a selective folder costs when a peer's tree arrives: A holds 100,000
// small files in 100 folders; B's folder is selective (placeholders on), set
// in its stored state while B is stopped. Timed from B's start until the
// last of the 100,000 placeholder files is on B's disk, against a plain loop
// creating the same 100,000 empty files in the same folders. Reported: both
// times, their ratio (merge / loop) and B's resident set at the end.
// QV_BENCH_SELECTIVE_SCALE (a divisor, default 1) shrinks the tree for a
// quick look. Run on the release build:
// build/rel/bench/qvbench --benchmark_filter=SelectiveMerge.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/daemon/sync_pair.h"

namespace {

constexpr int kA = 0, kB = 1;
constexpr int kFolders = 100;

int files_per_folder() {
  const char* s = getenv("QV_BENCH_SELECTIVE_SCALE");
  int n = s ? atoi(s) : 1;
  return 1000 / (n > 0 ? n : 1);
}

std::string folder_name(int i) {
  char name[16];
  snprintf(name, sizeof name, "d%03d", i);
  return name;
}

std::string file_name(int j) {
  char name[16];
  snprintf(name, sizeof name, "f%05d.txt", j);
  return name;
}

// The tree under `root`; `suffix` appended to every file name, `bytes`
// written into each.
bool write_tree(const std::string& root, const char* suffix, const char* bytes) {
  const size_t length = strlen(bytes);
  for (int i = 0; i < kFolders; i++) {
    const std::string folder = root + "/" + folder_name(i);
    if (mkdir(folder.c_str(), 0755) != 0) return false;
    for (int j = 0; j < files_per_folder(); j++) {
      int fd = open((folder + "/" + file_name(j) + suffix).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return false;
      bool ok = length == 0 || write(fd, bytes, length) == static_cast<ssize_t>(length);
      if (close(fd) != 0 || !ok) return false;
    }
  }
  return true;
}

// Placeholder files (".qvsd") under the tree's folders.
int placeholders_in(const std::string& root) {
  int n = 0;
  for (int i = 0; i < kFolders; i++) {
    DIR* dir = opendir((root + "/" + folder_name(i)).c_str());
    if (!dir) continue;
    while (dirent* d = readdir(dir)) {
      size_t len = strlen(d->d_name);
      n += len > 5 && strcmp(d->d_name + len - 5, ".qvsd") == 0;
    }
    closedir(dir);
  }
  return n;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Until A's log says its scan ended and then stays the same for 3 s.
bool wait_indexed(const sync_pair::Pair& pair, int side, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  size_t last = 0;
  auto quiet_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t size = pair.LogSize(side);
    if (size != last) {
      last = size;
      quiet_since = std::chrono::steady_clock::now();
      continue;
    }
    if (seconds_since(quiet_since) >= 3 && pair.Log(side).find("finished periodic scan") != std::string::npos)
      return true;
  }
  return false;
}

void BM_SelectiveMerge(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    const int total = kFolders * files_per_folder();
    sync_pair::Pair pair(dir, fresh_secret());
    if (!write_tree(pair.Folder(kA), "", "x")) {
      state.SkipWithError("cannot write A's tree");
      return;
    }
    // B's folder in its stored state first, then made selective there.
    if (!pair.Start(kB) || pair.Stop(kB, SIGTERM, 60) != 0) {
      state.SkipWithError("B did not start and stop");
      return;
    }
    const std::string tool = std::string(QV_TEST_BINARY_DIR) + "/tests/selective_state '" + pair.Storage(kB) + "' '" +
                             pair.Folder(kB) + "' 1";
    if (system(tool.c_str()) != 0) {
      state.SkipWithError("the selective_state tool (tests/tools) failed or is not built");
      return;
    }
    if (!pair.Start(kA) || !wait_indexed(pair, kA, 1800)) {
      state.SkipWithError("A did not index its tree");
      return;
    }

    auto t0 = std::chrono::steady_clock::now();
    if (!pair.Start(kB)) {
      state.SkipWithError("B did not start");
      return;
    }
    auto deadline = t0 + std::chrono::minutes(30);
    while (placeholders_in(pair.Folder(kB)) < total && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double merge = seconds_since(t0);
    const int made = placeholders_in(pair.Folder(kB));
    const uint64_t rss = sync_pair::rss_kib(pair.Running(kB)->pid());
    pair.Stop(kB, SIGTERM, 120);
    pair.Stop(kA, SIGTERM, 120);
    if (made < total) {
      state.SkipWithError(("only " + std::to_string(made) + " placeholders arrived").c_str());
      return;
    }

    const std::string plain = dir / "plain";
    mkdir(plain.c_str(), 0755);
    t0 = std::chrono::steady_clock::now();
    if (!write_tree(plain, ".qvsd", "")) {
      state.SkipWithError("cannot create the empty files");
      return;
    }
    const double loop = seconds_since(t0);
    state.counters["files"] = total;
    state.counters["merge_s"] = merge;
    state.counters["loop_s"] = loop;
    state.counters["merge_over_loop"] = merge / loop;
    state.counters["rss_kib"] = static_cast<double>(rss);
    fprintf(stderr,
            "  %d files: merged as placeholders in %.2f s, created empty in %.2f s: ratio %.1f, B's RSS %llu KiB\n",
            total, merge, loop, merge / loop, static_cast<unsigned long long>(rss));
  }
}
BENCHMARK(BM_SelectiveMerge)->Name("SelectiveMerge")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
