// A tunnel as the other device drives it: records that open, accept, close
// and carry data for channels it never opened, opened twice, closed or
// still open, opens beyond the channel limit, keep-alives and broken
// headers, between turns of the loop; channels opened from this side; data
// on a channel that makes it a request channel (routed by the tunnel's key
// to the folder, which answers) or a peer wire connection. Every open of an
// id not in use is answered once, with accept while fewer than the limit
// are open and with close beyond it; an open of an id in use and a record
// for an unknown channel go unanswered; the tunnel writes only well-formed
// records; and when the other device goes, the tunnel and every channel go
// and the tunnel's owner hears of it once.
// fuzz-max-len: 8192
// fuzz-runs: 2000
//
// First byte: bit 0 this device opened the tunnel. Then operations, a byte
// each (its value % 8) with their arguments; a channel is named by a byte
// (below 240: one of twelve small ids, 240-247: a channel this side
// opened, 248 and up: 0, 0xFFFFFFFF and other far ids): 0 open, 1 accept,
// 2 close, 3 data (a piece), 4 keep-alive, 5 a piece of raw bytes, 6 the
// loop turns, 7 a burst of (next byte + 1) opens of new ids (up to 256, the
// limit; the bursts of an input open at most 16 beyond it in all), 8-15 as
// 0-7 with this side opening a channel first.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/FolderKeyRegistry.h"
#include "foundation/FoundationSettings.h"
#include "foundation/bencoding.h"
#include "runtime/CoreLock.h"
#include "sync/PeerID.h"
#include "sync/SyncDiscovery.h"
#include "sync/TunnelConnection.h"
#include "sync/TunnelRecord.h"
#include "tests/fuzz/fuzz_network.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace tunnel_record;

const char* kFolder = "DAEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU";

class Owner : public TunnelConnectionCallback {
 public:
  void OnTunnelClosed(TunnelConnection*) override { closed++; }
  int closed = 0;
};

PeerID id_with(uint8_t first, uint8_t last) {
  uint8_t b[20] = {};
  b[0] = first;
  b[19] = last;
  return PeerID(b);
}

// What the tunnel wrote, read record by record.
struct Answers {
  TunnelRecordReader reader;
  std::map<uint32_t, int> accepts, closes;
  std::vector<uint32_t> opened;  // channels this side opened, in order

  void Read(const std::string& bytes) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t at = 0;
    while (at < bytes.size()) {
      size_t used = 0;
      TunnelRecordReader::Result r = reader.Take(p + at, bytes.size() - at, &used);
      // The tunnel writes only records a reader takes.
      CHECK(r != TunnelRecordReader::kBad);
      at += used;
      if (r == TunnelRecordReader::kNeedMore) break;
      uint8_t type = reader.type();
      CHECK(type >= kOpen && type <= kKeepAlive);
      if (type != kData) CHECK(reader.payload_size() == 0);
      if (type == kAccept) accepts[reader.channel()]++;
      if (type == kClose) closes[reader.channel()]++;
      if (type == kOpen) opened.push_back(reader.channel());
    }
  }
};

uint32_t channel_of(uint8_t b, const Answers& answers) {
  if (b < 240) return 1 + b % 12;
  if (b < 248) {
    size_t n = answers.opened.size();
    return n ? answers.opened[n - 1 - (b - 240) % n] : 1;
  }
  static const uint32_t kFar[] = {0, 0xFFFFFFFF, 0x80000000, 13, 14, 0x7FFFFFFF, 255, 256};
  return kFar[b - 248];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(kFolder);
  static auto user = std::make_shared<fuzz::Answering>();
  static SyncDiscovery* folder = [] {
    foundation_settings::set_peer_id(id_with(0x10, 1).data());
    fuzz::start_threads();
    folder_key_registry::SetLookup(&SyncDiscovery::FindFolderKey);
    CoreLock lock;
    return new SyncDiscovery(key, user);
  }();
  (void)folder;
  if (size < 1) return 0;
  fuzz::Input in(data, size);
  const bool opened_here = in.byte() & 1;

  const size_t baseline = fuzz::connection_count();
  fuzz::FarEnd far;
  Owner owner;
  TunnelConnection* tunnel;
  {
    NetworkLock lock;
    auto* connection = new TcpSocket;
    connection->set_detection_mode(DETECT_UNKNOWN);
    connection->attach(far.near);
    // As on the sync thread, the connection the tunnel takes over is held
    // until it has been taken; then the loop lets it go.
    TcpSocketHold hold(connection);
    PeerID remote = id_with(0x10, 2);
    // This device's own channels open as the daemon's wiring lets them.
    transport_register(kTransportTunnel, TunnelConnection::Transport());
    tunnel = new TunnelConnection(*connection, &owner, key, opened_here ? PeerID::Own() : remote, remote);
    hold.release_locked();
  }
  Answers answers;
  std::map<uint32_t, int> opens;  // what the other device opened
  bool raw = false;               // raw bytes may have swallowed records
  // Fresh ids of the bursts: each is answered exactly once.
  std::vector<uint32_t> fresh;
  uint32_t next_fresh = 100000;
  size_t fresh_opened = 0;
  size_t own_channels = 0;
  auto settle = [&](int rounds) {
    for (int i = 0; i < rounds; i++) {
      far.Flush();
      fuzz::settle(1);
      answers.Read(far.Take());
      NetworkLock lock;
      // The other device's opens stop at the limit; this side's own
      // channels come on top.
      if (owner.closed == 0) CHECK(tunnel->open_channel_count() <= TunnelConnection::kMaxChannels + own_channels);
    }
  };

  while (!in.done()) {
    uint8_t op = in.byte();
    if (op & 8) {
      NetworkLock lock;
      if (owner.closed == 0) {
        auto* c = new fuzz::Carried;
        SockAddr to = SockAddr::from_ip4(0x7F000001, 1);
        to.scope = tunnel->id();
        c->add_flags(kSockTunnelled);
        c->connect(to);
        own_channels++;
      }
    }
    switch (op % 8) {
      case 0: {
        uint32_t channel = channel_of(in.byte(), answers);
        opens[channel]++;
        far.Send(fuzz::tunnel_record_of(kOpen, channel));
        break;
      }
      case 1: far.Send(fuzz::tunnel_record_of(kAccept, channel_of(in.byte(), answers))); break;
      case 2: far.Send(fuzz::tunnel_record_of(kClose, channel_of(in.byte(), answers))); break;
      case 3: {
        uint32_t channel = channel_of(in.byte(), answers);
        far.Send(fuzz::tunnel_record_of(kData, channel, in.piece()));
        break;
      }
      case 4: far.Send(fuzz::tunnel_record_of(kKeepAlive, 0)); break;
      case 5:
        raw = true;
        far.Send(in.piece());
        break;
      case 6: settle(1 + in.byte() % 3); break;
      case 7: {
        // The bursts of an input open the limit's worth and a few more in
        // all: past that each open costs the same and finds nothing new.
        std::string burst;
        for (int n = in.byte() + 1; n > 0 && fresh_opened < TunnelConnection::kMaxChannels + 16; n--, fresh_opened++) {
          if (!raw) fresh.push_back(next_fresh);
          opens[next_fresh]++;
          burst += fuzz::tunnel_record_of(kOpen, next_fresh++);
        }
        far.Send(burst);
        break;
      }
    }
  }
  settle(3);
  if (owner.closed == 0) {
    // Every fresh id was answered once: accepted, or closed at the limit.
    for (uint32_t id : fresh) CHECK(answers.accepts[id] + answers.closes[id] == 1);
  }
  // An id is accepted no more often than the other device opened it (raw
  // bytes may have held opens of their own).
  if (!raw)
    for (const auto& [id, n] : answers.accepts) CHECK(n <= opens[id]);
  far.Close();
  CHECK(fuzz::settle_until_connections(baseline));
  CHECK(owner.closed == 1);
  return 0;
}
