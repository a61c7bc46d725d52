// A 100 MiB HTTPS answer from a TLS server on 127.0.0.1 read through the
// HTTPS handler (the HTTP client's part driven over a blocking socket),
// against the same answer read by `openssl s_client` from the same server.
// Both verify nothing (the handler with its skip flag); wall time, manual.
// Compare the two rates.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "crypto/RsaKey.h"
#include "tests/crypto/https_loopback.h"

using namespace https_test;

namespace {

// 104,857,600 bytes of body per answer.
constexpr size_t kAnswer = size_t{100} << 20;

// The key, the certificate for localhost and the body are built once and reused by every iteration
// of both benchmarks.
struct Server {
  std::shared_ptr<RSAPrivateKey> key;
  X509Ptr cert;
  std::string body;
  Server() {
    RawRsaKey raw = RSAPrivateKey::Generate();
    key = RSAPrivateKey::FromRaw(raw.get());
    cert = make_cert("localhost", key->GetKey(), nullptr, nullptr, false, "DNS:localhost");
    body.assign(kAnswer, 'x');
    // The first byte of each 4 KiB page holds its page index, truncated to char. For example, i =
    // 8192 stores 2.
    for (size_t i = 0; i < body.size(); i += 4096) body[i] = char(i >> 12);
  }
};

Server& server() {
  // The Server is created on first use and never deleted, so it stays valid until the process
  // exits.
  static Server* s = new Server;
  return *s;
}

void BM_HttpsAnswerThroughHandler(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration gets a fresh server with its own copy of the body; this setup happens before
    // the clock starts.
    HttpsTestServer s(server().cert.get(), server().key->GetKey());
    s.body = server().body;
    s.Start();
    auto handler = HTTPSEncryptHandler::Create("localhost", true);
    auto start = std::chrono::steady_clock::now();
    Exchange x = fetch(*handler, s.port, false);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The server is waited for after the clock stops, so its shutdown is not timed.
    s.Wait();
    // The check is "at least" rather than "exactly" because bytes may count more than the body.
    if (x.status != 0 || x.bytes < kAnswer) {
      state.SkipWithError("the answer did not arrive whole");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAnswer));
}
BENCHMARK(BM_HttpsAnswerThroughHandler)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HttpsAnswerThroughOpensslClient(benchmark::State& state) {
  for (auto _ : state) {
    HttpsTestServer s(server().cert.get(), server().key->GetKey());
    s.body = server().body;
    s.Start();
    // wc counts every byte s_client prints, headers included, and writes the count to a file that
    // is read after the run.
    std::string command =
        "printf 'GET / HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\n' | "
        "openssl s_client -quiet -connect 127.0.0.1:" +
        std::to_string(s.port) + " -servername localhost 2>/dev/null | wc -c > /tmp/qv_https_bench_count";
    auto start = std::chrono::steady_clock::now();
    // The timed span also includes starting the shell, openssl and wc.
    int rc = system(command.c_str());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s.Wait();
    FILE* f = fopen("/tmp/qv_https_bench_count", "r");
    long long count = 0;
    if (f) {
      // If the file is missing or unreadable, the count stays 0 and the check below fails.
      if (fscanf(f, "%lld", &count) != 1) count = 0;
      fclose(f);
    }
    if (rc != 0 || count < (long long)kAnswer) {
      state.SkipWithError("openssl s_client did not read the whole answer");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAnswer));
}
BENCHMARK(BM_HttpsAnswerThroughOpensslClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
