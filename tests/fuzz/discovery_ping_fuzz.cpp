// Discovery datagrams arrive from anyone on the network. A datagram goes the
// way the core takes it: the packet magic, the bencoded dictionary, then
// every registered folder's discovery. Whatever it holds, a folder keeps at
// most its peer limit, never the device itself as a peer and never the any
// address as an endpoint, and its tick runs on with what the pings left.
// A script goes on from there as far as a peer can take it: the tunnel
// requests discovery then opens (over socket pairs) answered with
// "tunnel_accept", anything else, their end or an error, the other device's
// own "tunnel_connect" with any id and version, tunnels lost, network
// changes. A current-generation peer is reported found only through a live
// tunnel, a tunnel request is accepted exactly when its id may be a peer,
// the tunnel a connection becomes on either side takes the records that
// follow "tunnel_accept" on the wire (it answers an open), and when the
// other devices go every connection goes.
// fuzz-max-len: 4096
// fuzz-runs: 10000
//
// The first input byte chooses the source and the time: bits 0-1 the source
// address (LAN IPv4, internet IPv4, IPv6 loopback, LAN IPv4 with port 0),
// bit 2 a seconds tick after the datagram, bit 3 a minute passing first.
// Without bit 4 the rest is the datagram. With bit 4 the rest is a script,
// for a folder of its own, of operations, a byte each (its value % 8) with
// their arguments: 0 a datagram (a source byte as above, a 2-byte length
// and its bytes), 1 a seconds tick, 2 a minute passing, 3 the answer to a
// waiting tunnel request (which one, then the kind % 6: "tunnel_accept"
// with a version piece, another message {"m": piece}, the end, error 60,
// "tunnel_accept" without a version, "tunnel_accept" written on the wire
// with the tunnel's first record, an open, right behind it), 4 an incoming
// "tunnel_connect" written on the wire (an id choice byte, a version
// piece), 5 the other end of a connection closes
// (which one), 6 the loop turns, 7 a network change.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncPacket.h"
#include "foundation/Clock.h"
#include "foundation/FoundationSettings.h"
#include "foundation/bencoding.h"
#include "runtime/CoreLock.h"
#include "runtime/settings.h"
#include "sync/DiscoveryPeer.h"
#include "sync/SyncConnThreadMessage.h"
#include "sync/SyncDiscovery.h"
#include "sync/SyncTcpReq.h"
#include "sync/TunnelConnection.h"
#include "tests/fuzz/fuzz_network.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char* kFolder = "DAEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU";
// The folder of a script.
const char* kScriptFolder = "DAAAQCAIBAEAQCAIBAEAQCAIBAEAQCAIB";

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

// Opens every tunnel request over a socket pair whose other end the script
// plays; the requests wait, held, for the script's answer.
class ScriptNetwork : public NoNetwork {
 public:
  struct Request {
    SyncTcpReq* request;
    std::unique_ptr<TcpSocketHold> hold;
    fuzz::FarEnd* far;
  };

  SyncTcpReq* OpenTunnelRequest(std::weak_ptr<SyncTcpReqCallback> callback, const std::shared_ptr<FolderKey>& key,
                                const PeerID& remote, const SockAddr&, int32_t, const BencEntity& message) override {
    fuzz::FarEnd* far = NewFarEnd();
    SyncTcpReq* r = SyncTcpReq::CreateForDevice(std::move(callback), key, remote, 0);
    {
      NetworkLock lock;
      r->attach(far->near);
      r->set_options(r->options() | kTcpOutgoing);
    }
    r->SendMessage(message);
    waiting.push_back({r, std::make_unique<TcpSocketHold>(r), far});
    return r;
  }
  void SendMessage(SyncTcpReq* request, const BencEntity& message) override { request->SendMessage(message); }

  fuzz::FarEnd* NewFarEnd() {
    ends.push_back(std::make_unique<fuzz::FarEnd>());
    return ends.back().get();
  }
  // Lets the waiting requests and the other ends go.
  void Clear() {
    {
      NetworkLock lock;
      for (Request& w : waiting) w.hold->release_locked();
    }
    waiting.clear();
    ends.clear();
  }

  std::vector<Request> waiting;
  std::vector<std::unique_ptr<fuzz::FarEnd>> ends;
};

class Owner : public SyncDiscoveryCallback {
 public:
  void OnPeerFound(const PeerID& peer, const SockAddr& address, int32_t transport, bool, uint32_t,
                   const Vector<uint8_t>&) override {
    CHECK(peer != PeerID::Own());
    if (!peer.IsCurrentGeneration()) return;
    // Current devices are found only through a tunnel that lives.
    CHECK(transport == kTransportTunnel);
    NetworkLock lock;
    CHECK(TunnelConnection::FindById(address.scope) != nullptr);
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
  ScriptNetwork script_io;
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

// A device id chosen by a byte: this device's, one byte short, or a first-
// or current-generation id among 64 of each.
std::string id_choice(uint8_t c) {
  uint8_t b[20] = {};
  switch (c % 4) {
    case 0: return std::string(reinterpret_cast<const char*>(PeerID::Own().data()), 20);
    case 1: return std::string(19, '\x33');
    case 2: b[0] = 0x05; break;
    default: b[0] = 0x10; break;
  }
  b[19] = static_cast<uint8_t>(c >> 2);
  return std::string(reinterpret_cast<const char*>(b), 20);
}

// Hands a message body (none: the end) or an error to the request's user on
// the sync thread, as the request itself would, and waits for it to run.
void deliver(SyncTcpReq* request, const std::string* body, int32_t error = 0) {
  SyncThreadMessage* m = error  ? new SyncConnThreadMessage(request, error)
                         : body ? new SyncConnThreadMessage(request, body->data(), body->size())
                                : new SyncConnThreadMessage(request, nullptr, 0);
  SyncMessageThread::PostMessage(m);
  fuzz::barrier();
}

void dispatch(const uint8_t* datagram, size_t n, const SockAddr& from) {
  if (CheckPacketMagic(datagram, n) != 1) return;
  BencEntity packet;
  if (ParsePacket(datagram, n, &packet) && packet.is_dict()) SyncDiscovery::DispatchPacket(packet, from);
}

void check_peers(const SyncDiscovery& d, const PeerID& own) {
  CHECK(d.peer_count() <= SyncDiscovery::kMaxPeers);
  CHECK(!d.FindPeer(own));
  for (const auto& peer : d.peers())
    for (const auto& e : peer->endpoints()) CHECK(e->addr != SockAddr::any());
}

void run_script(World& world, fuzz::Input& in) {
  fuzz::start_threads();
  ScriptNetwork& io = world.script_io;
  SetDiscoveryIo(&io);
  const size_t baseline = fuzz::connection_count();
  std::unique_ptr<SyncDiscovery> folder;
  {
    CoreLock lock;
    folder = std::make_unique<SyncDiscovery>(CreateUnmanagedFolderKey(kScriptFolder), &world.owner,
                                             std::weak_ptr<SyncTcpReqCallback>(), nullptr);
  }
  while (!in.done()) {
    switch (in.byte() % 8) {
      case 0: {
        SockAddr from = source(in.byte());
        std::string datagram = in.bytes(in.u16());
        CoreLock lock;
        dispatch(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(), from);
        break;
      }
      case 1: {
        world.clock.advance_seconds(1);
        CoreLock lock;
        SyncDiscovery::TickAll();
        break;
      }
      case 2: world.clock.advance_seconds(61); break;
      case 3: {
        uint8_t which = in.byte(), kind = in.byte() % 6;
        std::string version = kind == 0 ? in.piece() : std::string();
        std::string m = kind == 1 ? in.piece() : std::string();
        if (io.waiting.empty()) break;
        size_t at = which % io.waiting.size();
        SyncTcpReq* r = io.waiting[at].request;
        BencEntity answer;
        answer.init_dict();
        if (kind == 0 || kind == 4 || kind == 5) {
          DiscoveryPeer::InitTunnelMessage(&answer, "tunnel_accept");
          if (kind == 0)
            answer.set_string("v", version.data(), static_cast<int64_t>(version.size()));
          else
            answer.erase("v");
        } else {
          answer.set_string("m", m.data(), static_cast<int64_t>(m.size()));
        }
        std::string body = fuzz::bytes_of(answer);
        if (kind == 5) {
          // The tunnel the request becomes takes what came behind the
          // answer: it accepts the channel opened there.
          const size_t tunnels = TunnelConnection::LiveCount();
          fuzz::FarEnd* far = io.waiting[at].far;
          far->Send(fuzz::frame(body) + fuzz::tunnel_record_of(tunnel_record::kOpen, 7));
          fuzz::settle(3);
          if (TunnelConnection::LiveCount() > tunnels)
            CHECK(far->Take().find(fuzz::tunnel_record_of(tunnel_record::kAccept, 7)) != std::string::npos);
        } else if (kind == 2)
          deliver(r, nullptr);
        else if (kind == 3)
          deliver(r, nullptr, 60);
        else
          deliver(r, &body);
        // An error leaves the request to its end; any other answer is the
        // last it hears.
        if (kind != 3) {
          {
            NetworkLock lock;
            io.waiting[at].hold->release_locked();
          }
          io.waiting.erase(io.waiting.begin() + static_cast<ptrdiff_t>(at));
        }
        break;
      }
      case 4: {
        std::string id = id_choice(in.byte());
        std::string version = in.piece();
        BencEntity message;
        message.init_dict();
        message.set_string("m", "tunnel_connect");
        message.set_string("p", id.data(), static_cast<int64_t>(id.size()));
        message.set_string("v", version.data(), static_cast<int64_t>(version.size()));
        std::string body = fuzz::bytes_of(message);
        bool accepted;
        {
          CoreLock lock;
          PeerID peer(reinterpret_cast<const uint8_t*>(id.data()));
          accepted = id.size() == 20 && peer != PeerID::Own() &&
                     (folder->FindPeer(peer) || folder->peer_count() < SyncDiscovery::kMaxPeersForRequests);
        }
        fuzz::FarEnd* far = io.NewFarEnd();
        auto* r = new SyncTcpReq;
        TcpSocketHold hold(r);
        {
          NetworkLock lock;
          r->attach(far->near);
        }
        r->SetCallback(folder->callback_target());
        const size_t tunnels = TunnelConnection::LiveCount();
        far->Send(fuzz::frame(body));
        fuzz::settle(2);
        hold.release();
        fuzz::settle(1);
        // Accepted exactly when the id may be a peer.
        CHECK((far->Take().find("13:tunnel_accept") != std::string::npos) == accepted);
        if (TunnelConnection::LiveCount() > tunnels) {
          // The connection is a tunnel from the answer on.
          far->Send(fuzz::tunnel_record_of(tunnel_record::kOpen, 9));
          fuzz::settle(2);
          CHECK(far->Take().find(fuzz::tunnel_record_of(tunnel_record::kAccept, 9)) != std::string::npos);
        }
        break;
      }
      case 5: {
        uint8_t which = in.byte();
        if (!io.ends.empty()) io.ends[which % io.ends.size()]->Close();
        break;
      }
      case 6: fuzz::settle(1 + in.byte() % 3); break;
      case 7: {
        CoreLock lock;
        NetworkLock network;
        SyncDiscovery::ExpireAll();
        break;
      }
    }
    CoreLock lock;
    check_peers(*folder, world.own_id);
  }
  // The other devices go: so does every connection to them.
  for (auto& far : io.ends) far->Close();
  fuzz::settle(2);
  io.Clear();
  CHECK(fuzz::settle_until_connections(baseline));
  {
    CoreLock lock;
    folder.reset();
  }
  SetDiscoveryIo(&world.io);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  if (size < 1) return 0;
  uint8_t control = data[0];
  if (control & 16) {
    fuzz::Input in(data + 1, size - 1);
    run_script(*world, in);
    return 0;
  }
  if (control & 8) world->clock.advance_seconds(61);
  CoreLock lock;
  dispatch(data + 1, size - 1, source(control));
  if (control & 4) {
    world->clock.advance_seconds(1);
    SyncDiscovery::TickAll();
  }
  check_peers(*world->discovery, world->own_id);
  return 0;
}
