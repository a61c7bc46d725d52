// Discovery datagrams arrive from anyone on the network. A datagram goes the
// way the core takes it: the packet magic, the bencoded dictionary, then
// every registered folder's discovery. Whatever it holds, a folder keeps at
// most its peer limit, never the device itself as a peer and never the any
// address as an endpoint, and its tick runs on with what the pings left.
// fuzz-max-len: 2048
//
// The first input byte chooses the source and the time: bits 0-1 the source
// address (LAN IPv4, internet IPv4, IPv6 loopback, LAN IPv4 with port 0),
// bit 2 a seconds tick after the datagram, bit 3 a minute passing first.
// The rest is the datagram.
#include <cstdint>
#include <cstring>

#include "crypto/FolderKey.h"
#include "crypto/SyncPacket.h"
#include "foundation/Clock.h"
#include "foundation/FoundationSettings.h"
#include "foundation/bencoding.h"
#include "runtime/settings.h"
#include "sync/DiscoveryPeer.h"
#include "sync/SyncDiscovery.h"

#define CHECK(cond) \
  do {              \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace {

const char* kFolder = "DAEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU";

// Sends nowhere; opens no connection.
class NoNetwork : public DiscoveryIo {
 public:
  SyncTcpReq* OpenTunnelRequest(std::weak_ptr<SyncTcpReqCallback>, const std::shared_ptr<FolderKey>&,
                                const PeerID&, const SockAddr&, int32_t, const BencEntity&) override {
    return nullptr;
  }
  void SendMessage(SyncTcpReq*, const BencEntity&) override {}
  void SendDatagram(const SockAddr&, const Vector<uint8_t>&) override {}
  void SendMulticast(const Vector<uint8_t>&) override {}
  uint16_t UdpPort() override { return 3838; }
};

class Owner : public SyncDiscoveryCallback {
 public:
  void OnPeerFound(const PeerID& peer, const SockAddr&, int32_t, bool, uint32_t,
                   const Vector<uint8_t>&) override {
    CHECK(!peer.IsCurrentGeneration());  // current devices need a tunnel
  }
  void OnPeerLost(const PeerID&) override {}
};

struct World {
  World() {
    uint8_t own[20] = {0x10, 0x42};
    foundation_settings::set_peer_id(own);
    own_id = PeerID(own);
    g_settings.net_allow_lan_connections = true;
    SetDiscoveryIo(&io);
    discovery = new SyncDiscovery(CreateUnmanagedFolderKey(kFolder), &owner, {}, nullptr);
  }
  FakeClock clock;
  NoNetwork io;
  Owner owner;
  PeerID own_id;
  SyncDiscovery* discovery;
};

SockAddr source(uint8_t choice) {
  switch (choice & 3) {
    case 0: return SockAddr::from_ip4(0xC0A80105, 3838);
    case 1: return SockAddr::from_ip4(0x08080808, 40000);
    case 2: {
      uint8_t lo[16] = {};
      lo[15] = 1;
      return SockAddr::from_ip6(lo, 3838);
    }
    default: return SockAddr::from_ip4(0x0A000001, 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  if (size < 1) return 0;
  uint8_t control = data[0];
  if (control & 8) world->clock.advance_seconds(61);
  const uint8_t* datagram = data + 1;
  size_t n = size - 1;
  if (CheckPacketMagic(datagram, n) == 1) {
    BencEntity packet;
    if (ParsePacket(datagram, n, &packet) && packet.is_dict())
      SyncDiscovery::DispatchPacket(packet, source(control));
  }
  if (control & 4) {
    world->clock.advance_seconds(1);
    SyncDiscovery::TickAll();
  }
  SyncDiscovery* d = world->discovery;
  CHECK(d->peer_count() <= SyncDiscovery::kMaxPeers);
  CHECK(!d->FindPeer(world->own_id));
  for (const auto& peer : d->peers())
    for (const auto& e : peer->endpoints()) CHECK(e->addr != SockAddr::any());
  return 0;
}
