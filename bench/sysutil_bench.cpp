// Wildcard matching on patterns that make backtracking matchers explode, and
// record sorting against the C library's qsort.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "foundation/SortArray.h"
#include "foundation/Wildcard.h"

// The pattern is "*a" repeated range(0) times, then "*b", against 4096 'a's with no 'b', so no
// match exists. For example, Arg(2) gives "*a*a*b". A backtracking matcher would retry every star
// position before failing.
static void BM_WildcardManyStars(benchmark::State& state) {
  std::string pattern;
  for (int i = 0; i < state.range(0); i++) pattern += "*a";
  pattern += "*b";
  std::string text(4096, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(wildcard_match(pattern.c_str(), text.c_str()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_WildcardManyStars)->Arg(1)->Arg(8)->Arg(64);

static void BM_WildcardFileName(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(wildcard_match("sync.log.*.zip", "sync.log.1700000000.zip"));
}
BENCHMARK(BM_WildcardFileName);

namespace {

struct Rec {
  uint64_t key;
  uint64_t payload[3];
};

// Keys are compared rather than subtracted, because a uint64_t difference can wrap and does not
// fit in an int.
int cmp(const void* a, const void* b) {
  uint64_t x = static_cast<const Rec*>(a)->key, y = static_cast<const Rec*>(b)->key;
  return x < y ? -1 : x > y ? 1 : 0;
}

std::vector<Rec> records(size_t n) {
  // The fixed seed 1 gives both sort benchmarks the same keys. The vector value-initializes the
  // payloads to zero.
  std::mt19937_64 rng(1);
  std::vector<Rec> v(n);
  for (auto& r : v) r.key = rng();
  return v;
}

}  // namespace

static void BM_SortArray(benchmark::State& state) {
  auto base = records(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Each iteration gets a fresh unsorted copy, made outside the timed region, so only the sort
    // is measured.
    state.PauseTiming();
    auto v = base;
    state.ResumeTiming();
    sort_array(v.data(), v.size(), sizeof(Rec), cmp);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortArray)->Arg(1000)->Arg(100000);

static void BM_Qsort(benchmark::State& state) {
  auto base = records(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto v = base;
    state.ResumeTiming();
    qsort(v.data(), v.size(), sizeof(Rec), cmp);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Qsort)->Arg(1000)->Arg(100000);
