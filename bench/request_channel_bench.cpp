// One request channel over loopback, as folders use it: messages bencoded
// (and compressed for a new enough peer), sent through the folder handshake's
// encryption, framed, routed to the folder by its key and delivered to the
// user on the sync thread. Against it, the same framed socket carrying the
// same bytes without encryption, counted on the network thread. Both ends
// turn the loop on the benchmark's thread; the delivery runs on the sync
// thread beside it, so rates are over real time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>

#include "crypto/FolderKey.h"
#include "crypto/FolderKeyRegistry.h"
#include "crypto/SyncSecret.h"
#include "foundation/Thread.h"
#include "foundation/bencoding.h"
#include "net/network.h"
#include "runtime/SettingsRecords.h"
#include "runtime/SyncMessageThread.h"
#include "sync/SyncDiscovery.h"
#include "sync/SyncTcpReq.h"
#include "tests/net/net_support.h"
#include "transfer/PeerListenConnection.h"

namespace {

// What folders exchange looks like: paths and names from a small
// vocabulary, so compression has what it usually has.
std::string message_text(size_t size) {
  static const char* const kWords[] = {"Documents", "Photos", "2024",   "report", "draft", "final",  ".jpg",  ".txt",
                                       "/",         "notes",  "budget", "IMG_",   "0417",  "backup", "music", "video"};
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < size) s += kWords[rng() % 16];
  s.resize(size);
  return s;
}

BencEntity message(size_t size) {
  BencEntity d;
  d.init_dict();
  d.set_string("m", "state");
  std::string text = message_text(size);
  d.set_string("t", text.data(), static_cast<int64_t>(text.size()));
  return d;
}

size_t bencoded_size(const BencEntity& d) {
  size_t n = 0;
  free(d.serialize(&n));
  return n;
}

struct Counting : SyncTcpReqCallback {
  void OnRequest(SyncTcpReq*, BencEntity& m) override {
    if (m.is_dict()) messages++;
  }
  void OnConnected(SyncTcpReq*) override { connected = true; }
  std::atomic<int64_t> messages{0};
  std::atomic<bool> connected{false};
};

// Messages per iteration: about 4 MiB of them.
int64_t batch_of(size_t size) { return std::max<int64_t>(1, (4 << 20) / int64_t(size)); }

void report(benchmark::State& state, int64_t messages, size_t bytes_each) {
  state.SetBytesProcessed(messages * int64_t(bytes_each));
  state.counters["msgs/s"] = benchmark::Counter(double(messages), benchmark::Counter::kIsRate);
}

// Arguments: message size (bytes of text), and whether the peer reads
// compressed messages.
void BM_RequestChannel(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const bool compressed = state.range(1) != 0;
  network_init();
  // Loopback is a local-network address: discovery takes requests from it
  // only with "net.allow_lan_connections" (on by default once settings load).
  g_settings.net_allow_lan_connections = true;
  Thread sync_thread;
  SyncMessageThread::Instance()->Start(&sync_thread);
  folder_key_registry::Lookup saved_lookup = folder_key_registry::GetLookup();
  folder_key_registry::SetLookup(&SyncDiscovery::FindFolderKey);
  transport_register(kTransportTcp, SyncTcpReq::TcpTransport());
  PeerListenConnection* listener;
  {
    NetworkLock lock;
    listener = new PeerListenConnection;
    listener->bind(SockAddr::from_ip4(0x7F000001, 0));
  }
  {
    auto key = CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str());
    auto server = std::make_shared<Counting>();
    auto client = std::make_shared<Counting>();
    SyncDiscovery served(key, server);
    SyncTcpReq* r = SyncTcpReq::CreateForDevice(client, key, PeerID(), compressed ? 0x0104001B : 0x0104001A);
    // Nulled when the network thread lets the request go.
    void* alive = r;
    {
      NetworkLock lock;
      r->set_owner_cell(&alive);
    }
    SockAddr to = SockAddr::from_ip4(0x7F000001, static_cast<uint16_t>(listener->get_port()));
    r->Connect(to, kTransportTcp);
    BencEntity m = message(size);
    const int64_t batch = batch_of(size);
    if (!nettest::run_until([&] { return client->connected.load(); })) state.SkipWithError("no connection");
    // An accepted channel takes only a short first message (the one that
    // routes it to its folder); the measured messages follow it.
    r->SendMessage(message(16));
    int64_t target = 1;
    if (!nettest::run_until([&] { return server->messages.load() >= target; }))
      state.SkipWithError("the first message did not arrive");
    for (auto _ : state) {
      {
        NetworkLock lock;
        if (!alive) {
          state.SkipWithError("the channel ended");
          break;
        }
      }
      for (int64_t i = 0; i < batch; i++) r->SendMessage(m);
      target += batch;
      if (!nettest::run_until([&] { return !alive || server->messages.load() >= target; }, 60000) || !alive) {
        state.SkipWithError("messages stalled");
        break;
      }
    }
    report(state, target - 1, bencoded_size(m));
    {
      NetworkLock lock;
      if (alive) r->Cancel();
    }
    nettest::run_turns(3);
  }
  SyncMessageThread::Instance()->Stop(&sync_thread);
  {
    NetworkLock lock;
    delete listener;
  }
  transport_register(kTransportTcp, TransportCalls());
  folder_key_registry::SetLookup(saved_lookup);
}

// Argument: message size; the framed bytes are the bencoded message.
void BM_PlainFramedSocket(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  network_init();
  nettest::Framed* accepted = nullptr;
  nettest::Listener listener([&] {
    accepted = new nettest::Framed;
    accepted->keep_bodies = false;
    return accepted;
  });
  if (!listener.open()) {
    state.SkipWithError("no listener");
    return;
  }
  auto* client = new nettest::Framed;
  {
    NetworkLock lock;
    client->Connect(listener.address(), kTransportTcp);
  }
  BencEntity m = message(size);
  size_t length = 0;
  char* bytes = m.serialize(&length);
  const int64_t batch = batch_of(size);
  int64_t target = 0;
  if (!nettest::run_until([&] { return accepted && client->state() == kTcpConnected; }))
    state.SkipWithError("no connection");
  for (auto _ : state) {
    if (!accepted) break;
    for (int64_t i = 0; i < batch; i++) client->SendMessage(bytes, length);
    target += batch;
    if (!nettest::run_until([&] { return accepted->received >= target; }, 60000)) {
      state.SkipWithError("messages stalled");
      break;
    }
  }
  report(state, target, length);
  free(bytes);
  NetworkLock lock;
  delete client;
  delete accepted;
}

}  // namespace

// Small messages (messages per second) and 64 KiB ones (bytes per second).
BENCHMARK(BM_RequestChannel)
    ->Args({200, 0})
    ->Args({200, 1})
    ->Args({65536, 0})
    ->Args({65536, 1})
    ->ArgNames({"size", "compressed"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFramedSocket)->Arg(200)->Arg(65536)->ArgName("size")->UseRealTime()->Unit(benchmark::kMillisecond);
