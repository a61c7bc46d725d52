// Ed25519 sign and verify rates of our implementation against OpenSSL's own
// Ed25519 (EVP_PKEY_ED25519) on the same keys and 20-byte messages (the
// size of the entry digests that folders sign).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>

#include "crypto/ed25519/ed25519.h"

namespace {

// Fixed seed and message bytes, so every benchmark works on the same input; sig is our
// implementation's signature, which both verifiers check and the OpenSSL signer must match.
struct Fixture {
  uint8_t seed[32], pub[32], sig[64], msg[20];
  EVP_PKEY* priv_key;
  EVP_PKEY* pub_key;
  Fixture() {
    for (int i = 0; i < 32; i++) seed[i] = static_cast<uint8_t>(i * 37 + 11);
    for (int i = 0; i < 20; i++) msg[i] = static_cast<uint8_t>(i * 13 + 5);
    ed25519_public_key_from_seed(seed, pub);
    ed25519_sign_message(msg, sizeof(msg), seed, pub, sig);
    // The OpenSSL keys are made from the same raw seed and public key, so both implementations use
    // one key pair.
    priv_key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
    pub_key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, 32);
  }
};

// Built once on first use and shared by all the benchmarks.
Fixture& fx() {
  static Fixture f;
  return f;
}

void BM_Ed25519_Sign_Ours(benchmark::State& state) {
  Fixture& f = fx();
  uint8_t sig[64];
  for (auto _ : state) {
    ed25519_sign_message(f.msg, sizeof(f.msg), f.seed, f.pub, sig);
    benchmark::DoNotOptimize(sig);
  }
  // kIsRate divides the iteration count by the elapsed time, giving operations per second.
  state.counters["per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Ed25519_Sign_OpenSsl(benchmark::State& state) {
  Fixture& f = fx();
  uint8_t sig[64];
  for (auto _ : state) {
    // A context is created, initialised and freed every iteration, so OpenSSL's per-call setup is
    // part of the timed signature.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = sizeof(sig);
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, f.priv_key);
    EVP_DigestSign(ctx, sig, &len, f.msg, sizeof(f.msg));
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
  // Ed25519 signatures are deterministic, so the last OpenSSL signature must equal ours byte for
  // byte; otherwise the run is flagged.
  if (memcmp(sig, f.sig, 64) != 0) state.SkipWithError("signatures differ");
  state.counters["per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Ed25519_Verify_Ours(benchmark::State& state) {
  Fixture& f = fx();
  int r = 0;
  for (auto _ : state) {
    r = ed25519_verify_signature(f.msg, sizeof(f.msg), f.pub, f.sig);
    benchmark::DoNotOptimize(r);
  }
  // Our verify returns 0 for a good signature, so any other last result marks the run as failed.
  if (r != 0) state.SkipWithError("verification failed");
  state.counters["per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Ed25519_Verify_OpenSsl(benchmark::State& state) {
  Fixture& f = fx();
  int r = 0;
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, f.pub_key);
    r = EVP_DigestVerify(ctx, f.sig, 64, f.msg, sizeof(f.msg));
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(r);
  }
  // EVP_DigestVerify returns 1 for a valid signature.
  if (r != 1) state.SkipWithError("verification failed");
  state.counters["per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Ed25519_KeyFromSeed_Ours(benchmark::State& state) {
  Fixture& f = fx();
  uint8_t pub[32];
  for (auto _ : state) {
    ed25519_public_key_from_seed(f.seed, pub);
    benchmark::DoNotOptimize(pub);
  }
  state.counters["per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_Ed25519_Sign_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ed25519_Sign_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ed25519_Verify_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ed25519_Verify_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ed25519_KeyFromSeed_Ours)->Unit(benchmark::kMicrosecond);
