// SRP-6a handshake computations per second on the handshake group, for each
// role alone (against a fixed peer value) and for a whole exchange.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "crypto/SrpEngine.h"

namespace {

// Both roles share the same username, salt and password, so the server's verifier and the client's
// key derivation agree and the whole exchange can pass both proof checks.
const uint8_t kUser[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const uint8_t kSalt[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
const char kPassword[] = "0123456789abcdefghij";

// Builds a session for either role on the handshake group with the fixed credentials. It returns
// nullptr if creation or any setter fails, so callers need to check only the one pointer.
std::unique_ptr<SrpSession> make(const SrpMethod* method) {
  const SrpGroup* g = srp_get_group(kSrpHandshakeGroup);
  auto s = SrpSession::Create(method);
  if (!s || srp_set_username(s.get(), kUser, sizeof(kUser)) != 0 ||
      srp_set_params(s.get(), g->N, g->N_length, g->g, g->g_length, kSalt, sizeof(kSalt)) != 0 ||
      srp_set_auth_password(s.get(), reinterpret_cast<const uint8_t*>(kPassword), int(strlen(kPassword))) != 0)
    return nullptr;
  return s;
}

// The peer value is copied out of a throwaway session into a vector, so it outlives that session.
// Any failure yields an empty vector.
std::vector<uint8_t> peer_public(const SrpMethod* method) {
  auto s = make(method);
  SrpBytes pub;
  if (!s || srp_gen_pub(s.get(), &pub) != 0) return {};
  return std::vector<uint8_t>(pub.data(), pub.data() + pub.length());
}

// Client: verifier, A, K from a fixed B, and M1.
void BM_SrpClientRole(benchmark::State& state) {
  // B is made once, before the timed loop, so only the client's own work is measured. Each
  // iteration still builds a fresh session, so setup is part of every handshake.
  std::vector<uint8_t> B = peer_public(SrpServerMethod());
  for (auto _ : state) {
    auto c = make(SrpClientMethod());
    SrpBytes A, K, M1;
    // The calls short-circuit: the first one that fails ends the run with an error instead of
    // timing partial work.
    if (!c || srp_gen_pub(c.get(), &A) != 0 || srp_compute_key(c.get(), &K, B.data(), int(B.size())) != 0 ||
        srp_respond(c.get(), &M1) != 0) {
      state.SkipWithError("client step failed");
      break;
    }
    // Keeps the proof observable, so the work that produces it is not dropped.
    benchmark::DoNotOptimize(M1.data());
  }
  // kIsRate divides the iteration count by elapsed time, giving handshakes per second.
  state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SrpClientRole)->Unit(benchmark::kMillisecond);

// Server: verifier, B, and K from a fixed A.
void BM_SrpServerRole(benchmark::State& state) {
  // A comes from a throwaway client session, just as B does for the client benchmark.
  std::vector<uint8_t> A = peer_public(SrpClientMethod());
  for (auto _ : state) {
    auto s = make(SrpServerMethod());
    SrpBytes B, K;
    if (!s || srp_gen_pub(s.get(), &B) != 0 || srp_compute_key(s.get(), &K, A.data(), int(A.size())) != 0) {
      state.SkipWithError("server step failed");
      break;
    }
    benchmark::DoNotOptimize(K.data());
  }
  state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SrpServerRole)->Unit(benchmark::kMillisecond);

// Both roles of one exchange, both proofs checked.
void BM_SrpWholeExchange(benchmark::State& state) {
  for (auto _ : state) {
    auto c = make(SrpClientMethod());
    auto s = make(SrpServerMethod());
    SrpBytes A, B, cK, sK, M1, M2;
    // Both public values are generated before either key is computed, because each side's key
    // takes the peer's value. The server checks M1 before it answers with M2, which the client
    // then checks.
    if (!c || !s || srp_gen_pub(s.get(), &B) != 0 || srp_gen_pub(c.get(), &A) != 0 ||
        srp_compute_key(c.get(), &cK, B.data(), B.length()) != 0 ||
        srp_compute_key(s.get(), &sK, A.data(), A.length()) != 0 || srp_respond(c.get(), &M1) != 0 ||
        srp_verify(s.get(), M1.data(), M1.length()) != 0 || srp_respond(s.get(), &M2) != 0 ||
        srp_verify(c.get(), M2.data(), M2.length()) != 0) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.counters["exchanges/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SrpWholeExchange)->Unit(benchmark::kMillisecond);

}  // namespace
