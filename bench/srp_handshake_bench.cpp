// The folder handshake on loopback sockets: stream throughput of one
// connection encrypted against the same connection without a handler, and
// whole handshakes per second (compare with BM_SrpWholeExchange, the
// engine's exchange alone). The network loop turns on the benchmark thread.
#include <benchmark/benchmark.h>

#include <string>

#include "crypto/EncryptHandler.h"
#include "net/TcpSocket.h"
#include "net/network.h"
#include "tests/crypto/folder_key_list.h"
#include "tests/net/net_support.h"

namespace {

// Counts what arrives and drops it; as a sender it keeps its queue topped
// up from the send path itself, as a protocol streaming a file does.
class Sink : public TcpSocket {
 public:
  explicit Sink(bool accepting) {
    set_detection_mode(accepting ? DETECT_NEED_MORE : DETECT_UNKNOWN);
    set_low_water(kLowWater);
  }
  bool on_data() override {
    uint64_t n = consumable();
    if (!n) return false;
    read_bytes(static_cast<size_t>(n));
    received += n;
    return true;
  }
  void on_send_ready() override {
    while (to_send > 0 && send_queued() < 4 * kLowWater) {
      size_t n = to_send < kPiece ? to_send : kPiece;
      write(piece_, n);
      to_send -= n;
    }
  }
  // Queues `bytes` more and starts sending.
  void stream(uint64_t bytes) {
    to_send += bytes;
    on_send_ready();
    flush_if_ready();
  }

  uint64_t received = 0;
  uint64_t to_send = 0;

 private:
  static constexpr size_t kPiece = 64 << 10;
  static constexpr uint64_t kLowWater = 256 << 10;
  static char piece_[kPiece];
};
char Sink::piece_[Sink::kPiece];

std::shared_ptr<FolderKey> bench_folder() {
  static std::shared_ptr<FolderKey> key = [] {
    auto k = CreateUnmanagedFolderKey("DAEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU");
    test_keys::Add(k);
    return k;
  }();
  return key;
}

struct Connection {
  Sink* client = nullptr;
  Sink* server = nullptr;
};

// Connects a new client to the listener, with the folder handshake or none,
// and turns the loop until the accepting side is ready for data.
bool open_connection(nettest::Listener& listener, Sink*& accepted, bool encrypted,
                     Connection* c) {
  accepted = nullptr;
  {
    NetworkLock lock;
    c->client = new Sink(false);
    if (encrypted) {
      c->client->set_encryption_handler(
          EncryptHandler::CreateForOutgoing(bench_folder(), false, kRoleConnecting));
      c->client->encryption_handler()->Encrypt(nullptr, 0, c->client, false);
    }
    c->client->connect(listener.address());
  }
  bool ok = nettest::run_until([&] {
    if (!accepted || c->client->state() != kTcpConnected) return false;
    if (!encrypted) return true;
    EncryptHandler* h = accepted->encryption_handler();
    return h && h->IsEstablished() && c->client->encryption_handler()->IsEstablished();
  });
  c->server = accepted;
  return ok;
}

void close_connection(Connection* c) {
  NetworkLock lock;
  delete c->client;
  delete c->server;
  *c = Connection();
}

// 64 MiB client to server per iteration, written 64 KiB at a time.
void BM_LoopbackStream(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  bench_folder();
  network_init();
  Sink* accepted = nullptr;
  nettest::Listener listener([&] { return accepted = new Sink(encrypted); });
  if (!listener.open()) {
    state.SkipWithError("no listener");
    return;
  }
  Connection c;
  if (!open_connection(listener, accepted, encrypted, &c)) {
    state.SkipWithError("no connection");
    return;
  }
  const uint64_t kTotal = 64 << 20;
  uint64_t target = 0;
  for (auto _ : state) {
    target += kTotal;
    {
      NetworkLock lock;
      c.client->stream(kTotal);
    }
    if (!nettest::run_until([&] { return c.server->received >= target; }, 20000)) {
      state.SkipWithError("stream stalled");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(target));
  close_connection(&c);
}
// The loop turns on this thread, so its CPU time (kernel included) is the
// measure that other load on the machine disturbs least.
BENCHMARK(BM_LoopbackStream)->Arg(0)->Arg(1)->ArgName("encrypted")->Unit(benchmark::kMillisecond);

// A new loopback connection and a whole handshake (four messages, both SRP
// roles, both proofs) per iteration.
void BM_LoopbackHandshakes(benchmark::State& state) {
  bench_folder();
  network_init();
  Sink* accepted = nullptr;
  nettest::Listener listener([&] { return accepted = new Sink(true); });
  if (!listener.open()) {
    state.SkipWithError("no listener");
    return;
  }
  for (auto _ : state) {
    Connection c;
    if (!open_connection(listener, accepted, true, &c)) {
      state.SkipWithError("handshake failed");
      break;
    }
    close_connection(&c);
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoopbackHandshakes)->Unit(benchmark::kMillisecond);

}  // namespace

