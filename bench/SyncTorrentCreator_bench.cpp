// Piece hashing of a 1 GiB file against `openssl dgst -sha1` of the same
// file (its speed is the target: at least 90% of it), on one thread and with
// the default worker threads (the argument: 1, or 0 for the default), for a
// folder without and with an encrypted view (the second argument). The file is written
// once into TMPDIR (or /tmp) and stays in the page cache, so both sides are
// timed for reading from the cache and hashing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "files/SyncTorrentCreator.h"

namespace {

const int64_t kSize = int64_t{1} << 30;

// The path of the 1 GiB file, written on first use and removed at exit.
const std::string& big_file() {
  static std::string path = [] {
    const char* tmp = getenv("TMPDIR");
    std::string p = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvbench-pieces.bin";
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<uint8_t> block(1 << 20);
    uint32_t x = 99;
    for (int64_t done = 0; fd >= 0 && done < kSize; done += static_cast<int64_t>(block.size())) {
      for (auto& b : block) {
        x = x * 1103515245 + 12345;
        b = static_cast<uint8_t>(x >> 24);
      }
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
    }
    if (fd >= 0) close(fd);
    atexit([] { unlink(big_file().c_str()); });
    return p;
  }();
  return path;
}

void BM_PieceHashing1GiB(benchmark::State& state) {
  qstring path(big_file().c_str());
  std::shared_ptr<FolderKey> key =
      CreateUnmanagedFolderKey(state.range(1) ? SyncSecret::GenerateV3().c_str() : "AABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
  for (auto _ : state) {
    SyncTorrentCreator creator(path, kSize, key, false);
    if (state.range(0) > 0) creator.SetHashThreads(static_cast<int>(state.range(0)));
    bool ok = creator.Open();
    while (ok && creator.HashNextPieces()) {
    }
    if (!ok || !creator.Finish()) state.SkipWithError("hashing failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_PieceHashing1GiB)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->ArgNames({"threads", "encrypted"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_OpensslDgstSha1_1GiB(benchmark::State& state) {
  std::string command = "openssl dgst -sha1 '" + big_file() + "' > /dev/null";
  for (auto _ : state)
    if (system(command.c_str()) != 0) state.SkipWithError("openssl dgst failed");
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_OpensslDgstSha1_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
