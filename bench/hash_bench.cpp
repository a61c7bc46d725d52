// Hash throughput: the SHA-1 wrapper against a direct OpenSSL call on the
// same 64 MiB (they should be within a few percent), plus SHA-256 and
// Keccak-256 for reference.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <vector>

#include "foundation/hashes.h"

namespace {

const size_t kSize = size_t(64) << 20;

// The 64 MiB are made once, on the first call, and then shared by every benchmark here; each
// benchmark calls this before its timed loop, so the generation is never timed.
const std::vector<uint8_t>& data64() {
  static std::vector<uint8_t> d = [] {
    std::vector<uint8_t> v(kSize);
    uint32_t x = 12345;
    // Each byte is the top 8 bits of a 32-bit multiply-add state that wraps modulo 2^32. The
    // sequence is fixed, so every run hashes the same input. The low bits of such a state repeat
    // with short periods, which is why the top byte is used.
    for (auto& b : v) {
      x = x * 1103515245 + 12345;
      b = static_cast<uint8_t>(x >> 24);
    }
    return v;
  }();
  return d;
}

void BM_Sha1_OpenSslOneShot(benchmark::State& state) {
  const auto& d = data64();
  uint8_t md[20];
  for (auto _ : state) {
    SHA1(d.data(), d.size(), md);
    benchmark::DoNotOptimize(md);
  }
  // Bytes per iteration times iterations lets the report show a rate: each pass hashes all
  // 67,108,864 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_Sha1_OpenSslEvpChunks(benchmark::State& state) {
  const auto& d = data64();
  const size_t chunk = size_t(state.range(0));
  uint8_t md[20];
  // The context is allocated once, outside the timed loop. Each pass re-initialises it, so only
  // hashing is timed.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    // The piece size must divide kSize exactly: 65,536 gives 1,024 updates.
    for (size_t pos = 0; pos < d.size(); pos += chunk) EVP_DigestUpdate(ctx, d.data() + pos, chunk);
    EVP_DigestFinal_ex(ctx, md, nullptr);
    benchmark::DoNotOptimize(md);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

// The wrapper fed in pieces of range(0) bytes (64 MiB = one update).
void BM_Sha1_Wrapper(benchmark::State& state) {
  const auto& d = data64();
  const size_t chunk = size_t(state.range(0));
  SHA1Hasher h;
  for (auto _ : state) {
    // reset starts each pass from a fresh state. DoNotOptimize keeps finish() from being dropped.
    h.reset();
    for (size_t pos = 0; pos < d.size(); pos += chunk) h.update(d.data() + pos, chunk);
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_Sha256_Wrapper(benchmark::State& state) {
  const auto& d = data64();
  SHA256Hasher h;
  for (auto _ : state) {
    h.reset();
    h.update(d.data(), d.size());
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_Keccak256_Wrapper(benchmark::State& state) {
  const auto& d = data64();
  Keccak256Hasher h;
  for (auto _ : state) {
    h.reset();
    h.update(d.data(), d.size());
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

// Many small hashes (an entry's bencoded form is a few hundred bytes):
// the cost of starting a hash matters there.
void BM_Sha1_WrapperSmall(benchmark::State& state) {
  const auto& d = data64();
  SHA1Hasher h;
  for (auto _ : state) {
    h.reset();
    // The same first 300 bytes are hashed each time, so the cost of reset and finish weighs as
    // much as the hashing itself.
    h.update(d.data(), 300);
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 300);
}

}  // namespace

BENCHMARK(BM_Sha1_OpenSslOneShot)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Sha1_OpenSslEvpChunks)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// The three arguments give one update of 64 MiB, 1,024 updates of 64 KiB and 4,096 updates of 16
// KiB.
BENCHMARK(BM_Sha1_Wrapper)->Arg(64 << 20)->Arg(64 << 10)->Arg(16 << 10)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Sha256_Wrapper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Keccak256_Wrapper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1_WrapperSmall);
