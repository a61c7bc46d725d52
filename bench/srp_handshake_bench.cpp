// The folder handshake on loopback sockets: stream throughput of one
// connection encrypted against the same connection without a handler, and
// whole handshakes per second (compare with BM_SrpWholeExchange, the
// engine's exchange alone); each also for a managed folder's connection
// (TLS with the two users' certificates), to compare with the folder key's
// handshake. The network loop turns on the benchmark thread.
#include <benchmark/benchmark.h>

#include <string>

#include "crypto/EncryptHandler.h"
#include "crypto/TLSEncryptHandler.h"
#include "net/TcpSocket.h"
#include "net/network.h"
#include "tests/crypto/folder_key_list.h"
#include "tests/crypto/test_certificates.h"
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

// The two users' keys of a managed folder: the accepting side's is the
// running folder the hello names.
struct Managed {
  std::shared_ptr<ManagedFolderKey> client, server;
};
const Managed& managed_folder() {
  static Managed m = [] {
    auto root = tls_test::make_root("bench folder");
    Managed k{tls_test::managed_key(root, "alice", std::make_shared<tls_test::StandInAccessList>(), 1),
              tls_test::managed_key(root, "bob", std::make_shared<tls_test::StandInAccessList>(), 2)};
    test_keys::Add(k.server);
    return k;
  }();
  return m;
}

enum Kind { kPlain = 0, kSrp = 1, kTls = 2 };

bool established(EncryptHandler* h) { return h && h->IsEstablished(); }

struct Connection {
  Sink* client = nullptr;
  Sink* server = nullptr;
};

// Connects a new client to the listener, with the folder handshake, a
// managed folder's TLS or nothing, and turns the loop until the accepting
// side is ready for data.
bool open_connection(nettest::Listener& listener, Sink*& accepted, int kind, Connection* c) {
  accepted = nullptr;
  {
    NetworkLock lock;
    c->client = new Sink(false);
    if (kind != kPlain) {
      std::shared_ptr<FolderKey> key =
          kind == kSrp ? bench_folder() : std::shared_ptr<FolderKey>(managed_folder().client);
      c->client->set_encryption_handler(EncryptHandler::CreateForOutgoing(key, false, kRoleConnecting));
      c->client->encryption_handler()->Encrypt(nullptr, 0, c->client, false);
    }
    c->client->connect(listener.address());
  }
  bool ok = nettest::run_until([&] {
    if (!accepted || c->client->state() != kTcpConnected) return false;
    if (kind == kPlain) return true;
    return established(accepted->encryption_handler()) && established(c->client->encryption_handler());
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
  const int kind = int(state.range(0));
  bench_folder();
  managed_folder();
  network_init();
  Sink* accepted = nullptr;
  nettest::Listener listener([&] { return accepted = new Sink(kind != kPlain); });
  if (!listener.open()) {
    state.SkipWithError("no listener");
    return;
  }
  Connection c;
  if (!open_connection(listener, accepted, kind, &c)) {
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
// Kinds: 0 no handler, 1 the folder key's handshake, 2 a managed folder's
// TLS.
BENCHMARK(BM_LoopbackStream)->Arg(kPlain)->Arg(kSrp)->Arg(kTls)->ArgName("kind")->Unit(benchmark::kMillisecond);

// A new loopback connection and a whole handshake (four messages, both SRP
// roles, both proofs; or the TLS hello and handshake with both chains
// checked) per iteration.
void BM_LoopbackHandshakes(benchmark::State& state) {
  const int kind = int(state.range(0));
  bench_folder();
  managed_folder();
  network_init();
  Sink* accepted = nullptr;
  nettest::Listener listener([&] { return accepted = new Sink(true); });
  if (!listener.open()) {
    state.SkipWithError("no listener");
    return;
  }
  for (auto _ : state) {
    Connection c;
    if (!open_connection(listener, accepted, kind, &c)) {
      state.SkipWithError("handshake failed");
      break;
    }
    close_connection(&c);
  }
  state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoopbackHandshakes)->Arg(kSrp)->Arg(kTls)->ArgName("kind")->Unit(benchmark::kMillisecond);

}  // namespace
