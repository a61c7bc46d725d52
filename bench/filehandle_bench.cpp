// Sequential write and read of 1 GiB through a file handle against a plain
// write/read loop on the same disk, in 1 MiB calls. Writes end with fsync;
// before each read the file's cached pages are dropped, so both read from the
// disk. The folder is $QV_BENCH_DIR, else the current folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "transfer/SyncHandle.h"

namespace {

// 2^30 bytes per pass, moved in kChunk-sized calls: 2^30 / 2^20 = 1024 write or read calls per
// iteration.
const size_t kTotal = size_t(1) << 30;
const size_t kChunk = size_t(1) << 20;

// The `*dir` test treats an empty QV_BENCH_DIR like an unset one, so "" gives "./name" rather than
// "/name" at the filesystem root.
std::string BenchPath(const char* name) {
  const char* dir = getenv("QV_BENCH_DIR");
  return std::string(dir && *dir ? dir : ".") + "/" + name;
}

// The chunk is built once, on the first call, and every later write reuses it. Each byte is the
// low 8 bits of the 32-bit xorshift state after one step, so the chunk is pseudo-random.
const std::vector<char>& Chunk() {
  static std::vector<char> data = [] {
    std::vector<char> v(kChunk);
    uint32_t x = 2463534242u;
    for (auto& b : v) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<char>(x);
    }
    return v;
  }();
  return data;
}

// Writes the file the read benchmarks read, and drops it from the cache.
void PrepareReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // `done` counts bytes asked for. A short or failed write ends the loop early and leaves a
  // shorter file, which the read benchmarks then report as a short read.
  for (size_t done = 0; done < kTotal; done += kChunk)
    if (write(fd, Chunk().data(), kChunk) != static_cast<ssize_t>(kChunk)) break;
  // The data is forced to disk before the cache drop, so later reads must fetch it from the disk.
  fsync(fd);
  fs_drop_cache(fd, 0, 0);
  close(fd);
}

// The read benchmarks pause timing around this call, so the drop is not measured. A missing file
// is ignored.
void DropCache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  fs_drop_cache(fd, 0, 0);
  close(fd);
}

void BM_Write_FileHandle(benchmark::State& state) {
  std::string path = BenchPath("qv_bench_handle_write");
  SyncHandlePtr h = SyncHandle::Create(qstring(path.c_str()), HANDLE_FILE);
  // Each iteration opens, writes 1024 chunks, flushes and closes, so all of these are inside the
  // measured time.
  for (auto _ : state) {
    if (!h->Open(OPEN_CREATE_NEW)) {
      state.SkipWithError("cannot create the file");
      break;
    }
    // A short write marks the benchmark as skipped but breaks only this loop; Flush and Close
    // still run.
    for (size_t done = 0; done < kTotal; done += kChunk)
      if (h->Write(Chunk().data(), kChunk) != static_cast<int64_t>(kChunk)) {
        state.SkipWithError("short write");
        break;
      }
    h->Flush();
    h->Close();
  }
  // Bytes are counted as a full pass per iteration whatever was written, e.g. 3 × 2^30 for three
  // iterations.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  unlink(path.c_str());
}

void BM_Write_PlainLoop(benchmark::State& state) {
  std::string path = BenchPath("qv_bench_plain_write");
  for (auto _ : state) {
    // The previous pass's file is removed, so each pass writes a new file.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
      state.SkipWithError("cannot create the file");
      break;
    }
    for (size_t done = 0; done < kTotal; done += kChunk)
      if (write(fd, Chunk().data(), kChunk) != static_cast<ssize_t>(kChunk)) {
        state.SkipWithError("short write");
        break;
      }
    // fsync is inside the timed loop, so the time includes the data reaching the disk.
    fsync(fd);
    close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  unlink(path.c_str());
}

void BM_Read_FileHandle(benchmark::State& state) {
  std::string path = BenchPath("qv_bench_read");
  PrepareReadFile(path);
  SyncHandlePtr h = SyncHandle::Create(qstring(path.c_str()), HANDLE_FILE);
  // The buffer is allocated once, outside the timed loop.
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    state.PauseTiming();
    DropCache(path);
    state.ResumeTiming();
    if (!h->Open(OPEN_READ_JOB)) {
      state.SkipWithError("cannot open the file");
      break;
    }
    size_t total = 0;
    // The loop reads until end of file (0) or an error (negative); the running total shows a
    // truncated file after Close.
    for (;;) {
      int64_t n = h->Read(buf.data(), buf.size());
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    h->Close();
    if (total != kTotal) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  unlink(path.c_str());
}

void BM_Read_PlainLoop(benchmark::State& state) {
  // Uses the same file name as BM_Read_FileHandle; each benchmark writes the file again and
  // removes it when done.
  std::string path = BenchPath("qv_bench_read");
  PrepareReadFile(path);
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    state.PauseTiming();
    DropCache(path);
    state.ResumeTiming();
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      state.SkipWithError("cannot open the file");
      break;
    }
    size_t total = 0;
    for (;;) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    close(fd);
    if (total != kTotal) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  unlink(path.c_str());
}

// Each pair in turn, so that both sides of a pair meet the same disk state.
BENCHMARK(BM_Write_PlainLoop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// UseRealTime measures wall-clock time, which includes the waits for the disk that CPU time would
// leave out.
BENCHMARK(BM_Write_FileHandle)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Read_PlainLoop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Read_FileHandle)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
