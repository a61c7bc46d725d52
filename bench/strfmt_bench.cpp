// The formatter against the C library's snprintf on the same conversions,
// both into a fixed stack buffer (the path of every log line).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "foundation/strfmt.h"

namespace {

// 256 bytes is enough for every output here, so neither formatter truncates. The longest, the log
// line, is about 125 characters.
constexpr size_t kBuf = 256;

void BM_Fmt_Int(benchmark::State& st) {
  char buf[kBuf];
  // A negative value takes the sign path: "value -123456" is 13 characters.
  int v = -123456;
  for (auto _ : st) {
    // DoNotOptimize keeps the call from being removed. ClobberMemory makes the buffer's writes
    // count as visible, so neither formatter's output can be skipped.
    benchmark::DoNotOptimize(format_buf(buf, sizeof buf, "value %d", v));
    benchmark::ClobberMemory();
  }
}
void BM_Snprintf_Int(benchmark::State& st) {
  char buf[kBuf];
  int v = -123456;
  for (auto _ : st) {
    benchmark::DoNotOptimize(snprintf(buf, sizeof buf, "value %d", v));
    benchmark::ClobberMemory();
  }
}

void BM_Fmt_Str(benchmark::State& st) {
  char buf[kBuf];
  const char* s = "/home/user/Sync/Documents/report.txt";
  for (auto _ : st) {
    benchmark::DoNotOptimize(format_buf(buf, sizeof buf, "path %s", s));
    benchmark::ClobberMemory();
  }
}
void BM_Snprintf_Str(benchmark::State& st) {
  char buf[kBuf];
  const char* s = "/home/user/Sync/Documents/report.txt";
  for (auto _ : st) {
    benchmark::DoNotOptimize(snprintf(buf, sizeof buf, "path %s", s));
    benchmark::ClobberMemory();
  }
}

void BM_Fmt_Hex(benchmark::State& st) {
  char buf[kBuf];
  // 0xDEADBEEF already has 8 hex digits, so %08x adds no zero padding here: "id deadbeef".
  unsigned v = 0xDEADBEEF;
  for (auto _ : st) {
    benchmark::DoNotOptimize(format_buf(buf, sizeof buf, "id %08x", v));
    benchmark::ClobberMemory();
  }
}
void BM_Snprintf_Hex(benchmark::State& st) {
  char buf[kBuf];
  unsigned v = 0xDEADBEEF;
  for (auto _ : st) {
    benchmark::DoNotOptimize(snprintf(buf, sizeof buf, "id %08x", v));
    benchmark::ClobberMemory();
  }
}

void BM_Fmt_U64(benchmark::State& st) {
  char buf[kBuf];
  // 2^40 + 12345 = 1099511640121 needs more than 32 bits, so the 64-bit conversion is exercised.
  uint64_t v = 1099511627776ull + 12345;
  for (auto _ : st) {
    // The pair's format strings differ only here: %Lu for this formatter, %llu for snprintf.
    benchmark::DoNotOptimize(format_buf(buf, sizeof buf, "size %Lu", v));
    benchmark::ClobberMemory();
  }
}
void BM_Snprintf_U64(benchmark::State& st) {
  char buf[kBuf];
  // unsigned long long matches snprintf's %llu.
  unsigned long long v = 1099511627776ull + 12345;
  for (auto _ : st) {
    benchmark::DoNotOptimize(snprintf(buf, sizeof buf, "size %llu", v));
    benchmark::ClobberMemory();
  }
}

// A typical log line: prefix, several texts and numbers of both widths.
void BM_Fmt_LogLine(benchmark::State& st) {
  char buf[kBuf];
  // %04X prints 0x3A7F as "3A7F". %-8s left-justifies "done" to "done    ".
  unsigned id = 0x3A7F;
  const char* path = "Documents/2024/report final.txt";
  const char* peer = "192.168.1.20:55555";
  int count = 17;
  // 73400320 is 70 MiB (70 × 1048576), eight digits passed through the 64-bit conversion.
  uint64_t bytes = 73400320;
  for (auto _ : st) {
    benchmark::DoNotOptimize(format_buf(buf, sizeof buf,
                                        "FC[%04X]: job %s for peer %s: %d pieces, %Lu bytes, "
                                        "state %-8s took %u ms",
                                        id, path, peer, count, bytes, "done", 42u));
    benchmark::ClobberMemory();
  }
}
void BM_Snprintf_LogLine(benchmark::State& st) {
  char buf[kBuf];
  unsigned id = 0x3A7F;
  const char* path = "Documents/2024/report final.txt";
  const char* peer = "192.168.1.20:55555";
  int count = 17;
  unsigned long long bytes = 73400320;
  for (auto _ : st) {
    benchmark::DoNotOptimize(snprintf(buf, sizeof buf,
                                      "FC[%04X]: job %s for peer %s: %d pieces, %llu bytes, "
                                      "state %-8s took %u ms",
                                      id, path, peer, count, bytes, "done", 42u));
    benchmark::ClobberMemory();
  }
}

}  // namespace

// Each formatter benchmark is registered next to its snprintf twin, so the results list them side
// by side.
BENCHMARK(BM_Fmt_Int);
BENCHMARK(BM_Snprintf_Int);
BENCHMARK(BM_Fmt_Str);
BENCHMARK(BM_Snprintf_Str);
BENCHMARK(BM_Fmt_Hex);
BENCHMARK(BM_Snprintf_Hex);
BENCHMARK(BM_Fmt_U64);
BENCHMARK(BM_Snprintf_U64);
BENCHMARK(BM_Fmt_LogLine);
BENCHMARK(BM_Snprintf_LogLine);
