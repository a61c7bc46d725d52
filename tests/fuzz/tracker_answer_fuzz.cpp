// A tracker's answers arrive over a TCP connection from a server this
// device only chose from its configuration. The stream takes the way the
// device reads it: the framing of the tracker connection, the bencoded
// dictionary, the answer on the sync thread (`SyncTracker::OnResponse`) and
// the folder's handling of its list of peers (`OnTrackerResponse`).
// Whatever the stream holds, the folder keeps at most 100 peers, never this
// device and never the any address as an endpoint, and a connection the
// tracker ends is reported and leaves no registration behind.
// fuzz-max-len: 65536
// fuzz-runs: 4000
//
// The first byte: bit 0 the tracker closes the connection after the bytes,
// bit 1 a seconds tick follows, bit 2 the rest is the stream as it is.
// Without bit 2 the rest is messages, each a 2-byte length and its body, in
// which every "S@" becomes the folder's share id as a bencoded string (so
// inputs can name the folder); each is framed with its 4-byte length.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "foundation/Clock.h"
#include "foundation/FoundationSettings.h"
#include "net/NetworkThread.h"
#include "net/Socket.h"
#include "net/TcpSocket.h"
#include "net/network.h"
#include "runtime/CoreLock.h"
#include "runtime/SyncThreadMessage.h"
#include "sync/DiscoveryPeer.h"
#include "sync/SyncDiscovery.h"
#include "sync/SyncTracker.h"
#include "sync/TrackerTcpConn.h"
#include "sync/TrackerThreadMessages.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/net/net_support.h"
#include "tests/sync/tracker_support.h"

namespace {

const char* kFolder = "DAEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU";

// Sends nowhere; opens no connection.
class NoNetwork : public DiscoveryIo {
 public:
  SyncTcpReq* OpenTunnelRequest(std::weak_ptr<SyncTcpReqCallback>, const std::shared_ptr<FolderKey>&, const PeerID&,
                                const SockAddr&, int32_t, const BencEntity&) override {
    return nullptr;
  }
  void SendMessage(SyncTcpReq*, const BencEntity&) override {}
  void SendDatagram(const SockAddr&, const Vector<uint8_t>&) override {}
  void SendMulticast(const Vector<uint8_t>&) override {}
  uint16_t UdpPort() override { return 3838; }
};

// The tracker's end: writes what it is given, closes when told.
class TrackerEnd : public TcpSocket {
 public:
  TrackerEnd() { set_detection_mode(DETECT_UNKNOWN); }
  bool on_data() override {
    if (uint64_t n = consumable()) read_bytes(static_cast<size_t>(n));
    return false;
  }
};

struct World {
  World() {
    CHECK(network_init());
    uint8_t own[20] = {0x20, 0x11, 0x22};
    foundation_settings::set_peer_id(own);
    own_id = PeerID(own);
    SetDiscoveryIo(&io);
    set_tracker_message_poster(&trackertest::Capture);
    NetworkLock lock;
    CHECK(listener.open());
    tracker = listener.address();
  }
  void Start() {
    CoreLock lock;
    settings.use_lan_broadcast = false;
    settings.use_relay = false;
    std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(kFolder);
    CHECK(key);
    discovery = std::make_unique<SyncDiscovery>(key, nullptr, std::weak_ptr<SyncTcpReqCallback>(), &settings);
    discovery->set_config(std::make_unique<trackertest::FixedTracker>(&tracker));
    share = discovery->share_id();
    // As a discovery does at its start.
    discovery->AnnounceToTracker(false);
  }
  void Turns(int n) {
    for (int i = 0; i < n; i++) network_loop_turn(&loop, 0);
  }
  void Deliver() { trackertest::DeliverCaptured(); }

  FakeClock clock;
  NoNetwork io;
  nettest::Listener listener{[] { return new TrackerEnd; }};
  NetworkLoopClock loop = [] {
    NetworkLoopClock c;
    network_loop_clock_start(&c);
    return c;
  }();
  SockAddr tracker;
  PeerID own_id;
  DiscoverySettings settings;
  std::unique_ptr<SyncDiscovery> discovery;
  Vector<uint8_t> share;
};

void check_peers(SyncDiscovery& d, const PeerID& own) {
  NetworkLock lock;
  CHECK(d.peer_count() <= SyncDiscovery::kMaxPeers);
  for (const auto& p : d.peers()) {
    CHECK(p->id() != own);
    for (const auto& e : p->endpoints()) CHECK(e->addr != SockAddr::any());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  if (size < 1) return 0;
  const uint8_t control = data[0];
  // A folder of its own each time: it announces over a new tracker
  // connection.
  world->Start();
  const std::string share = std::to_string(world->share.size()) + ":" +
                            std::string(reinterpret_cast<const char*>(world->share.begin()), world->share.size());
  fuzz::Input in(data + 1, size - 1);
  std::string stream;
  if (control & 4) {
    stream = in.rest();
  } else {
    while (!in.done()) {
      std::string body = in.bytes(in.u16());
      for (size_t at = 0; (at = body.find("S@", at)) != std::string::npos; at += share.size())
        body.replace(at, 2, share);
      const uint32_t n = static_cast<uint32_t>(body.size());
      const char head[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)};
      stream.append(head, 4);
      stream += body;
    }
  }

  for (int i = 0; i < 200; i++) {
    world->Turns(1);
    NetworkLock lock;
    TrackerTcpConn* c = TrackerTcpConn::Find(world->tracker, false);
    if (c && c->connected() && world->listener.last) break;
  }
  TcpSocket* end = world->listener.last;
  if (end) {
    NetworkLock lock;
    end->write(stream.data(), stream.size());
    if (control & 1) end->close_when_sent();
    world->listener.last = nullptr;
  }
  world->Turns(8);
  world->Deliver();
  if (control & 2) {
    world->clock.advance_seconds(1);
    CoreLock lock;
    SyncDiscovery::TickAll();
  }
  check_peers(*world->discovery, world->own_id);
  {
    CoreLock lock;
    world->discovery.reset();
    SyncTracker::Clear();
  }
  world->Turns(4);
  world->Deliver();
  CHECK(SyncTracker::RegistrationCount() == 0);
  return 0;
}
