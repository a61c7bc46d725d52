// What serving a folder from a device that holds it only encrypted costs: one
// file of 1 GiB of random bytes goes to a new reader ("E" key) once from the
// writer ("D" key), which reads the plain file and encrypts it for the
// tunnel, and once from an encrypted store ("F" key) alone, which serves the
// ciphertext it keeps and leaves the reader to decrypt it. Four daemons on
// loopback in one run: the store is filled from the writer first (not
// timed); then each reader is timed from its start to its folder holding the
// writer's tree. Reported: both times, the ratio writer time / store time
// (1.0: the store serves as fast as the writer; the aim is 0.8 or better),
// and each serving side's CPU seconds. QV_BENCH_STORE_SCALE (a divisor,
// default 1) shrinks the file for a quick look. Run on the release build:
// build/rel/bench/qvbench --benchmark_filter=EncryptedStore.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/proc_usage.h"
#include "crypto/SyncSecret.h"
#include "foundation/Random.h"
#include "foundation/codecs.h"
#include "tests/daemon/sync_pair.h"

namespace {

constexpr int kWriter = 0, kStore = 1, kFromWriter = 2, kFromStore = 3;

uint64_t file_size() {
  const char* s = getenv("QV_BENCH_STORE_SCALE");
  int n = s ? atoi(s) : 1;
  return (uint64_t(1) << 30) / static_cast<uint64_t>(n > 0 ? n : 1);
}

// `size` bytes of seeded random data, 8 MiB at a time.
bool write_random(const std::string& path, uint64_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  constexpr uint64_t kChunk = 8 << 20;
  bool ok = true;
  for (uint64_t done = 0, seed = 7; ok && done < size; done += kChunk, seed++) {
    const std::string bytes = sync_pair::random_bytes(static_cast<size_t>(std::min(kChunk, size - done)), seed);
    ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  }
  return fclose(f) == 0 && ok;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Whether the side's log says a download finished (the journal's line of
// the bytes a finished download took from peers).
bool finished_a_download(const sync_pair::Pair& pair, int side) {
  return pair.Log(side).find("bytes from peers for") != std::string::npos;
}

void BM_EncryptedStore(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    uint8_t raw[20];
    random_bytes(raw, sizeof raw);
    const std::string d = "D" + std::string(base32_encode(raw, sizeof raw).c_str());
    auto secret = SyncSecret::Parse(d.c_str());
    const std::string e = secret->GetReadOnlyText().c_str(), f = secret->GetEncryptedText().c_str();
    sync_pair::Pair pair(dir, std::vector<std::string>{d, f, e, e});
    if (!write_random(pair.Folder(kWriter) + "/large.bin", file_size())) {
      state.SkipWithError("cannot write the data");
      return;
    }
    // The store fills from the writer (not timed).
    if (!pair.Start(kWriter) || !pair.Start(kStore)) {
      state.SkipWithError("a daemon did not start");
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(15);
    while (!finished_a_download(pair, kStore) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!finished_a_download(pair, kStore)) {
      state.SkipWithError("the store was never filled");
      return;
    }
    pair.Stop(kStore, SIGTERM);

    // From the writer alone.
    auto t0 = std::chrono::steady_clock::now();
    if (!pair.Start(kFromWriter)) {
      state.SkipWithError("a reader did not start");
      return;
    }
    std::string why = pair.WaitAlike(kWriter, kFromWriter, 900);
    const double from_writer = seconds_since(t0);
    ProcUsage writer;
    read_proc_usage(pair.Running(kWriter)->pid(), &writer);
    pair.Stop(kFromWriter, SIGTERM);
    pair.Stop(kWriter, SIGTERM);
    if (!why.empty()) {
      state.SkipWithError(("the reader of the writer did not converge:\n" + why).c_str());
      return;
    }

    // From the store alone.
    if (!pair.Start(kStore)) {
      state.SkipWithError("the store did not start again");
      return;
    }
    ProcUsage store_before;
    read_proc_usage(pair.Running(kStore)->pid(), &store_before);
    t0 = std::chrono::steady_clock::now();
    if (!pair.Start(kFromStore)) {
      state.SkipWithError("a reader did not start");
      return;
    }
    why = pair.WaitAlike(kWriter, kFromStore, 900);
    const double from_store = seconds_since(t0);
    ProcUsage store;
    read_proc_usage(pair.Running(kStore)->pid(), &store);
    pair.Stop(kFromStore, SIGTERM);
    pair.Stop(kStore, SIGTERM);
    if (!why.empty()) {
      state.SkipWithError(("the reader of the store did not converge:\n" + why).c_str());
      return;
    }
    state.counters["from_writer_s"] = from_writer;
    state.counters["from_store_s"] = from_store;
    state.counters["writer_over_store"] = from_writer / from_store;
    state.counters["writer_cpu_s"] = writer.cpu_s;
    state.counters["store_cpu_s"] = store.cpu_s - store_before.cpu_s;
    fprintf(stderr, "  %.0f MiB: from the writer %.2f s (%.2f CPU s), from the store %.2f s (%.2f CPU s): ratio %.2f\n",
            static_cast<double>(file_size()) / (1 << 20), from_writer, writer.cpu_s, from_store,
            store.cpu_s - store_before.cpu_s, from_writer / from_store);
  }
}
BENCHMARK(BM_EncryptedStore)->Name("EncryptedStore")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
