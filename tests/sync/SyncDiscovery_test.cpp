// Discovery rules in one process: pings matched by folder, the device's own
// pings, the peer limit, known-host placeholders, the unicast ping limit,
// tunnel tries of a refusing endpoint, the multicast queue, what happens
// after the last tunnel is lost, and the bounds on what forged pings can
// make a device keep and connect to. Time moves by a fake clock; what discovery
// sends is recorded by a test DiscoveryIo instead of sockets (one loopback
// connection carries the tunnel of the last case), and which transports
// discovery tries.
#include "sync/SyncDiscovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncPacket.h"
#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "foundation/DebugOptions.h"
#include "foundation/FoundationSettings.h"
#include "foundation/bencoding.h"
#include "foundation/strfmt.h"
#include "net/NetworkThread.h"
#include "net/Transports.h"
#include "net/network.h"
#include "runtime/UsageCounters.h"
#include "runtime/settings.h"
#include "sync/DiscoveryPeer.h"
#include "tests/net/net_support.h"

namespace {

PeerID make_id(uint8_t first, uint8_t n) {
  uint8_t b[20] = {};
  b[0] = first;
  b[18] = 0xAB;
  b[19] = n;
  return PeerID(b);
}

SockAddr addr(const char* text) {
  bool ok = false;
  SockAddr a = SockAddr::parse(text, &ok);
  EXPECT_TRUE(ok) << text;
  return a;
}

struct Opened {
  std::weak_ptr<SyncTcpReqCallback> callback;
  SyncTcpReq* request;
  SockAddr to;
  int32_t transport;
  int64_t at;
  bool ended = false;
};

class FakeIo : public DiscoveryIo {
 public:
  FakeIo() { SetDiscoveryIo(this); }
  ~FakeIo() override { SetDiscoveryIo(nullptr); }

  SyncTcpReq* OpenTunnelRequest(std::weak_ptr<SyncTcpReqCallback> callback, const std::shared_ptr<FolderKey>&,
                                const PeerID&, const SockAddr& to, int32_t transport,
                                const BencEntity& message) override {
    EXPECT_EQ(std::string(const_cast<BencEntity&>(message).get_bytes("m")), "tunnel_connect");
    SyncTcpReq* r = make_request ? make_request(to) : new SyncTcpReq;
    opened.push_back({callback, r, to, transport, seconds_clock()});
    return r;
  }
  void SendMessage(SyncTcpReq*, const BencEntity& m) override { answers.push_back(m); }
  void SendDatagram(const SockAddr& to, const Vector<uint8_t>& b) override {
    datagrams.push_back({to, std::string(reinterpret_cast<const char*>(b.begin()), b.size())});
  }
  void SendMulticast(const Vector<uint8_t>& b) override {
    multicasts.emplace_back(reinterpret_cast<const char*>(b.begin()), b.size());
  }
  uint16_t UdpPort() override { return 3456; }

  // The tunnel request ends without "tunnel_accept" (a refused connection).
  void Fail(size_t i) {
    auto cb = opened.at(i).callback.lock();
    ASSERT_TRUE(cb);
    ASSERT_FALSE(opened[i].ended);
    opened[i].ended = true;
    BencEntity end;
    cb->OnRequest(opened[i].request, end);
  }
  // Fails the last request when it is still in flight.
  void FailLast() {
    if (!opened.empty() && !opened.back().ended) Fail(opened.size() - 1);
  }
  size_t PingsTo(const SockAddr& a) const {
    size_t n = 0;
    for (const auto& d : datagrams) n += d.first == a;
    return n;
  }
  size_t OpenedTo(const SockAddr& a) const {
    size_t n = 0;
    for (const auto& o : opened) n += o.to == a;
    return n;
  }

  // Requests are cancelled by discovery (and then closed) once it is done
  // with them.
  std::function<SyncTcpReq*(const SockAddr&)> make_request;
  std::vector<Opened> opened;
  std::vector<BencEntity> answers;
  std::vector<std::pair<SockAddr, std::string>> datagrams;
  std::vector<std::string> multicasts;
};

class Owner : public SyncDiscoveryCallback {
 public:
  void OnPeerFound(const PeerID& peer, const SockAddr& a, int32_t transport, bool, uint32_t,
                   const Vector<uint8_t>&) override {
    found.push_back(string_fmt("%s %A t%d s%u", peer.ToHex().c_str(), a, transport, a.scope).c_str());
  }
  void OnPeerRoute(const PeerID&, int32_t carrier, PeerRoute route) override {
    routes.push_back(std::string(transport_name(carrier)) + " " + PeerRouteName(route));
  }
  void OnPeerLost(const PeerID& peer) override { lost.push_back(peer.ToHex().c_str()); }
  std::vector<std::string> found;
  std::vector<std::string> routes;
  std::vector<std::string> lost;
};

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    network_init();
    g_settings.net_allow_lan_connections = true;
    own_ = make_id(0x10, 0);
    foundation_settings::set_peer_id(own_.data());
    key_ = CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str());
    ASSERT_TRUE(key_);
    // The pace of tries is the process's: each case starts with it full.
    DiscoveryPeer::PingTryBudget().Refill();
    Start();
  }
  void TearDown() override { discovery_.reset(); }
  void Start() {
    discovery_ = std::make_unique<SyncDiscovery>(key_, &owner_, std::weak_ptr<SyncTcpReqCallback>(), &settings_);
  }

  // A ping from `from` by device `id`, for this folder by "share" unless
  // told otherwise.
  static BencEntity Ping(const PeerID& id, const Vector<uint8_t>* share,
                         const std::vector<Vector<uint8_t>>* shares = nullptr, int port = -1,
                         const char* message = "ping", size_t id_length = 20) {
    BencEntity p;
    p.init_dict();
    BencEntity m;
    m.init_text(message);
    p.insert("m", m);
    BencEntity peer;
    peer.init_bytes(id.data(), static_cast<int64_t>(id_length));
    p.insert("peer", peer);
    if (share) {
      BencEntity s;
      s.init_bytes(share->begin(), share->size());
      p.insert("share", s);
    }
    if (shares) {
      BencEntity l;
      l.init_list();
      for (const auto& s : *shares) l.list_append_bytes(s);
      p.insert("shares", l);
    }
    if (port >= 0) {
      BencEntity n;
      n.set_int(port);
      p.insert("port", n);
    }
    return p;
  }
  bool PingFrom(const SockAddr& from, const PeerID& id) {
    return SyncDiscovery::DispatchPacket(Ping(id, &discovery_->share_id()), from);
  }
  // A multicast-form ping whose "port" names where to connect.
  bool PingNaming(const SockAddr& from, const PeerID& id, int port) {
    std::vector<Vector<uint8_t>> shares = {discovery_->share_id()};
    return SyncDiscovery::DispatchPacket(Ping(id, nullptr, &shares, port), from);
  }
  std::vector<int> PortsOf(const PeerID& id) {
    std::vector<int> ports;
    for (const auto& e : Peer(id)->endpoints()) ports.push_back(e->addr.port);
    return ports;
  }
  // One second passes and the core's tick runs.
  void Second() {
    clock_.advance_seconds(1);
    SyncDiscovery::TickAll();
  }
  std::shared_ptr<DiscoveryPeer> Peer(const PeerID& id) { return discovery_->FindPeer(id); }

  FakeClock clock_;
  FakeIo io_;
  Owner owner_;
  PeerID own_;
  std::shared_ptr<FolderKey> key_;
  DiscoverySettings settings_;
  std::unique_ptr<SyncDiscovery> discovery_;
};

}  // namespace

TEST_F(Discovery, APingIsForThisFolderByShareOrByItsSharesList) {
  Vector<uint8_t> mine = discovery_->share_id();
  Vector<uint8_t> other = mine;
  other[0] ^= 1;
  std::vector<Vector<uint8_t>> with_mine = {other, mine};
  std::vector<Vector<uint8_t>> without = {other};
  struct Case {
    const char* name;
    BencEntity packet;
    bool handled;
  };
  Case cases[] = {
      {"share is the folder's", Ping(make_id(0x10, 1), &mine), true},
      {"share differs, shares lists it", Ping(make_id(0x10, 1), &other, &with_mine), true},
      {"shares alone lists it", Ping(make_id(0x10, 1), nullptr, &with_mine), true},
      {"shares without it", Ping(make_id(0x10, 1), &other, &without), false},
      {"neither key", Ping(make_id(0x10, 1), nullptr), false},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    Start();
    const uint64_t pings = usage_total(UsageCounter::kPingsReceived);
    EXPECT_EQ(SyncDiscovery::DispatchPacket(k.packet, addr("192.168.1.5:3000")), k.handled);
    EXPECT_EQ(discovery_->peer_count(), k.handled ? 1u : 0u);
    // A ping the folder takes counts in the usage figure "ppr".
    EXPECT_EQ(usage_total(UsageCounter::kPingsReceived) - pings, k.handled ? 1u : 0u);
  }
  // Another message in the folder's name is not discovery's.
  Start();
  BencEntity other_message = Ping(make_id(0x10, 1), &mine, nullptr, -1, "peers");
  EXPECT_FALSE(SyncDiscovery::DispatchPacket(other_message, addr("192.168.1.5:3000")));
}

TEST_F(Discovery, PingsThatChangeNothing) {
  const Vector<uint8_t>& mine = discovery_->share_id();
  // The device's own ping, looped back by the multicast group.
  EXPECT_TRUE(PingFrom(addr("192.168.1.5:3000"), own_));
  EXPECT_EQ(discovery_->peer_count(), 0u);
  // A device id of 19 bytes.
  BencEntity bad = Ping(make_id(0x10, 1), &mine, nullptr, -1, "ping", 19);
  EXPECT_TRUE(SyncDiscovery::DispatchPacket(bad, addr("192.168.1.5:3000")));
  EXPECT_EQ(discovery_->peer_count(), 0u);
  // "port" 0 is no broadcast: the source port stays.
  std::vector<Vector<uint8_t>> shares = {mine};
  SyncDiscovery::DispatchPacket(Ping(make_id(0x10, 2), nullptr, &shares, 0), addr("192.168.1.6:3000"));
  SyncDiscovery::DispatchPacket(Ping(make_id(0x10, 3), nullptr, &shares, 4000), addr("192.168.1.7:3000"));
  ASSERT_TRUE(Peer(make_id(0x10, 2)) && Peer(make_id(0x10, 3)));
  EXPECT_EQ(Peer(make_id(0x10, 2))->endpoints().at(0)->addr, addr("192.168.1.6:3000"));
  EXPECT_EQ(Peer(make_id(0x10, 3))->endpoints().at(0)->addr, addr("192.168.1.7:4000"));
  // Devices found by their pings are not pinged back.
  EXPECT_FALSE(Peer(make_id(0x10, 2))->ping_endpoints());
}

TEST_F(Discovery, AtThePeerLimitANewDeviceIsRefusedWhileAKnownDeviceStillCounts) {
  for (int i = 0; i < static_cast<int>(SyncDiscovery::kMaxPeers); i++)
    discovery_->AddPeer(make_id(0x10, static_cast<uint8_t>(i + 1)),
                        addr(string_fmt("10.0.%d.%d:3000", i / 200, i % 200 + 1).c_str()));
  ASSERT_EQ(discovery_->peer_count(), SyncDiscovery::kMaxPeers);
  // Also known hosts and stored peers are refused now.
  discovery_->AddEndpoint(addr("10.9.9.9:3000"));
  discovery_->AddPeer(make_id(0x10, 250), addr("10.9.9.8:3000"));
  EXPECT_EQ(discovery_->peer_count(), SyncDiscovery::kMaxPeers);

  EXPECT_TRUE(PingFrom(addr("10.1.1.1:3000"), make_id(0x10, 200)));
  EXPECT_EQ(discovery_->peer_count(), SyncDiscovery::kMaxPeers);
  EXPECT_FALSE(Peer(make_id(0x10, 200)));

  std::shared_ptr<DiscoveryPeer> known = Peer(make_id(0x10, 7));
  ASSERT_TRUE(known);
  EXPECT_TRUE(PingFrom(addr("10.1.1.2:3000"), make_id(0x10, 7)));
  ASSERT_EQ(known->endpoints().size(), 2u);
  EXPECT_EQ(known->endpoints()[1]->addr, addr("10.1.1.2:3000"));
  EXPECT_EQ(known->endpoints()[1]->pings_received, 1u);
}

TEST_F(Discovery, AKnownHostPlaceholderIsReplacedByTheDeviceThatPingsFromItsAddress) {
  discovery_->AddEndpoint(addr("192.168.1.20:3000"));
  discovery_->AddEndpoint(addr("192.168.1.20:3000"));  // known already
  discovery_->AddEndpoint(addr("192.168.1.21:3000"));
  ASSERT_EQ(discovery_->peer_count(), 2u);
  EXPECT_TRUE(discovery_->peers()[0]->id().IsZero());
  EXPECT_TRUE(discovery_->peers()[0]->ping_endpoints());

  // The same host from another port takes nothing.
  PingFrom(addr("192.168.1.20:3001"), make_id(0x10, 1));
  EXPECT_EQ(discovery_->peer_count(), 3u);
  // From its address: the device takes the placeholder's place.
  PingFrom(addr("192.168.1.21:3000"), make_id(0x10, 2));
  ASSERT_EQ(discovery_->peer_count(), 3u);
  EXPECT_EQ(discovery_->peers()[0]->endpoints()[0]->addr, addr("192.168.1.20:3000"));
  EXPECT_EQ(discovery_->peers()[1]->id(), make_id(0x10, 1));
  EXPECT_EQ(discovery_->peers()[2]->id(), make_id(0x10, 2));
  // A placeholder is never reported: only found devices are.
  EXPECT_TRUE(owner_.lost.empty());
  // The new device's tick ran at once: a TCP tunnel is tried.
  EXPECT_EQ(io_.OpenedTo(addr("192.168.1.21:3000")), 1u);
}

TEST_F(Discovery, ASilentEndpointGetsAtMostElevenUnicastPings) {
  for (bool relay : {true, false}) {
    SCOPED_TRACE(relay ? "relays on" : "relays off");
    settings_.use_relay = relay;
    Start();
    io_.datagrams.clear();
    SockAddr host = addr("192.168.1.30:3000");
    discovery_->AddEndpoint(host);
    for (int s = 0; s < 30; s++) Second();
    ASSERT_EQ(io_.PingsTo(host), DiscoveryPeer::kMaxPings + 1);
    // One a second, each naming the folder.
    BencEntity ping;
    ASSERT_TRUE(ParsePacket(io_.datagrams[0].second.data(), io_.datagrams[0].second.size(), &ping));
    EXPECT_EQ(std::string(ping.get_bytes("m")), "ping");
    // Unanswered for a minute: with relays off the placeholder expires (the
    // known-host list adds it again on its next pass); with relays on it
    // waits for a relay.
    for (int s = 0; s < 31; s++) Second();
    EXPECT_EQ(discovery_->peer_count(), relay ? 1u : 0u);
    // Its id is unknown: no direct tunnel is ever tried.
    EXPECT_EQ(io_.OpenedTo(host), 0u);
  }
}

TEST_F(Discovery, ARefusingTcpEndpointIsTriedFourTimesTenSecondsApartThenResetByAPing) {
  SockAddr at = addr("192.168.1.40:3000");
  PeerID id = make_id(0x10, 4);
  int64_t start = seconds_clock();
  discovery_->AddPeer(id, at);
  Second();
  for (int s = 0; s < 45; s++) {
    // Each try is refused at once.
    io_.FailLast();
    Second();
  }
  ASSERT_EQ(io_.opened.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(io_.opened[i].at - start, 1 + 10 * static_cast<int64_t>(i)) << i;
    EXPECT_EQ(io_.opened[i].transport, kTransportTcp);
  }
  // A ping from the endpoint frees its exhausted attempts.
  PingFrom(at, id);
  Second();
  ASSERT_EQ(io_.opened.size(), 5u);
  EXPECT_EQ(io_.opened[4].to, at);
  // The endpoint's pings stopped when it answered.
  size_t pings = io_.PingsTo(at);
  for (int s = 0; s < 5; s++) Second();
  EXPECT_EQ(io_.PingsTo(at), pings);
}

TEST_F(Discovery, EveryFolderIsAnnouncedForTenSecondsAndALaterFolderJoins) {
  auto key2 = CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str());
  auto key3 = CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str());
  auto key4 = CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str());
  SyncDiscovery second(key2, &owner_, {}, &settings_);
  SyncDiscovery third(key3, &owner_, {}, &settings_);
  std::unique_ptr<SyncDiscovery> fourth;
  for (int s = 1; s <= 16; s++) {
    if (s == 6)
      fourth = std::make_unique<SyncDiscovery>(key4, &owner_, std::weak_ptr<SyncTcpReqCallback>(), &settings_);
    Second();
  }
  ASSERT_EQ(io_.multicasts.size(), 15u);
  for (size_t i = 0; i < io_.multicasts.size(); i++) {
    BencEntity ping;
    ASSERT_TRUE(ParsePacket(io_.multicasts[i].data(), io_.multicasts[i].size(), &ping));
    EXPECT_EQ(ping.get_int("port"), 3456);
    EXPECT_EQ(ping.get_vector("peer").size(), 20);
    size_t expected = i < 5 ? 3 : i < 10 ? 4 : 1;
    EXPECT_EQ(static_cast<size_t>(ping.get_list("shares")->list_size()), expected) << i;
  }
  // A network change announces every folder again.
  SyncDiscovery::ResetBroadcastCounts();
  Second();
  EXPECT_EQ(io_.multicasts.size(), 16u);
}

TEST_F(Discovery, AfterTheLastTunnelIsLostOnlyAttemptsOfItsPriorityAreRetried) {
  // The first try at the LAN endpoint becomes a real loopback connection, so
  // that a tunnel can take it over; the far end is a plain socket.
  nettest::Collect* far = nullptr;
  nettest::Listener listener([&] { return far = new nettest::Collect; });
  ASSERT_TRUE(listener.open());
  SockAddr lan = listener.address();
  SockAddr wan = addr("8.8.4.4:3000");
  io_.make_request = [&](const SockAddr& to) {
    auto* r = new SyncTcpReq;
    if (to == lan && !far) {
      NetworkLock lock;
      r->connect(lan);
    }
    return r;
  };
  PeerID id = make_id(0x10, 9);
  discovery_->AddPeer(id, lan);
  discovery_->FindPeer(id)->FindOrAddEndpoint(wan, false);
  Second();
  ASSERT_EQ(io_.opened.size(), 2u);  // TCP to both endpoints
  NetworkLoopClock loop;
  network_loop_clock_start(&loop);
  auto pump = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 500; i++) {
      {
        NetworkLock lock;
        if (done()) return true;
      }
      network_loop_turn(&loop, 10);
    }
    return false;
  };
  ASSERT_TRUE(pump([&] { return far && io_.opened[0].request->state() == kTcpConnected; }));
  // The peer answers "tunnel_accept".
  BencEntity accept;
  accept.init_dict();
  BencEntity m;
  m.init_text("tunnel_accept");
  accept.insert("m", m);
  io_.opened[0].callback.lock()->OnRequest(io_.opened[0].request, accept);
  io_.opened[0].ended = true;
  ASSERT_EQ(owner_.found.size(), 1u);
  // The owner hears how: TCP on the local network.
  EXPECT_EQ(owner_.routes, std::vector<std::string>{"TCP lan"});
  std::shared_ptr<DiscoveryPeer> peer = Peer(id);
  EXPECT_EQ(peer->best_priority(), 5);
  io_.Fail(1);
  // With a tunnel of priority 5, nothing below is tried.
  for (int s = 0; s < 20; s++) Second();
  EXPECT_EQ(io_.opened.size(), 2u);

  // The far end goes away: the tunnel is lost.
  uint32_t tunnel_id;
  {
    NetworkLock lock;
    tunnel_id = peer->tunnels().at(0)->id();
    far->disconnect();
  }
  ASSERT_TRUE(pump([&] { return TunnelConnection::FindById(tunnel_id) == nullptr; }));
  Second();
  ASSERT_EQ(owner_.lost.size(), 1u);
  // Only the LAN TCP attempt (priority 5) is retried, four times; then the
  // peer expires and is reported lost again.
  for (int s = 0; s < 45 && discovery_->FindPeer(id); s++) {
    io_.FailLast();
    Second();
  }
  EXPECT_EQ(io_.OpenedTo(lan), 5u);
  EXPECT_EQ(io_.OpenedTo(wan), 1u);
  EXPECT_FALSE(discovery_->FindPeer(id));
  EXPECT_EQ(owner_.lost.size(), 2u);
}

// A ping names any port, and its source can be forged: pings naming 10,000
// ports leave one device with at most kMaxEndpoints addresses. A new one
// takes the place of the address seen longest ago once that is a minute
// old, never of one with a try in flight.
TEST_F(Discovery, PingsNamingManyPortsLeaveADeviceFewAddresses) {
  const PeerID id = make_id(0x10, 5);
  const SockAddr from = addr("192.168.1.50:3000");
  for (int port = 1; port <= 10000; port++) PingNaming(from, id, port);
  Second();
  ASSERT_TRUE(Peer(id));
  std::vector<int> first16;
  for (int port = 1; port <= static_cast<int>(DiscoveryPeer::kMaxEndpoints); port++) first16.push_back(port);
  EXPECT_EQ(PortsOf(id), first16);
  // Every address is tried at once (the pace allows as many) and stays in
  // flight: none may make room even when old.
  ASSERT_EQ(io_.opened.size(), DiscoveryPeer::kMaxEndpoints);
  clock_.advance_seconds(29);
  PingNaming(from, id, 2);  // seen again
  clock_.advance_seconds(31);
  PingNaming(from, id, 10001);
  EXPECT_EQ(PortsOf(id), first16);
  // Refused tries end: the oldest addresses make room one by one; the one
  // seen 31 seconds ago stays.
  for (size_t i = 0; i < io_.opened.size(); i++) io_.Fail(i);
  PingNaming(from, id, 10001);
  PingNaming(from, id, 10002);
  std::vector<int> now = PortsOf(id);
  ASSERT_EQ(now.size(), DiscoveryPeer::kMaxEndpoints);
  EXPECT_EQ(now[0], 2);
  EXPECT_EQ(std::count(now.begin(), now.end(), 1), 0);
  EXPECT_EQ(std::count(now.begin(), now.end(), 3), 0);
  EXPECT_EQ(now.back(), 10002);
  EXPECT_EQ(now[now.size() - 2], 10001);
}

// Addresses known only from pings get their tunnel tries at a pace shared
// by the whole process; an address a known host, a stored record or a
// placeholder named is tried at once.
TEST_F(Discovery, TriesToAddressesKnownOnlyFromPingsArePaced) {
  constexpr int kDevices = 60;
  const int64_t burst = DiscoveryPeer::kPingTriesBurst;
  for (int i = 0; i < kDevices; i++)
    PingNaming(addr(string_fmt("192.168.2.%d:3000", i + 1).c_str()), make_id(0x10, static_cast<uint8_t>(i + 1)),
               4000 + i);
  ASSERT_EQ(discovery_->peer_count(), static_cast<size_t>(kDevices));
  EXPECT_EQ(io_.opened.size(), static_cast<size_t>(burst));
  for (int s = 1; s <= 5; s++) {
    Second();
    EXPECT_EQ(io_.opened.size(), static_cast<size_t>(burst + s * DiscoveryPeer::kPingTriesPerSecond)) << s;
  }
  // The pace is spent. A stored record vouches for an address a ping gave;
  // a known host's placeholder passes its vouch to the device that pings
  // from its address; both are tried at once.
  const size_t before = io_.opened.size();
  const SockAddr stored = addr("192.168.2.55:4054");
  ASSERT_EQ(PortsOf(make_id(0x10, 55)), std::vector<int>{4054});
  discovery_->AddPeer(make_id(0x10, 55), stored);
  const SockAddr host = addr("192.168.3.1:3000");
  discovery_->AddEndpoint(host);
  PingFrom(host, make_id(0x10, 200));
  Second();
  EXPECT_EQ(io_.OpenedTo(stored), 1u);
  EXPECT_EQ(io_.OpenedTo(host), 1u);
  EXPECT_EQ(io_.opened.size(), before + 2 + DiscoveryPeer::kPingTriesPerSecond);
}

// Which transports discovery tries: those whose layer is there (TCP, and a
// later transport once it registers how it connects), unless a debug feature
// bit switches them off; local-network addresses only with
// "net.allow_lan_connections".
// A tracker's answer, element by element: a device id of 20 bytes, an
// external address of 6 or 18 bytes and a local one of exactly 6; an
// element that fails is skipped, the rest of the answer still counts.
TEST_F(Discovery, TrackerAnswerElementsAreCheckedOneByOne) {
  struct Row {
    const char* what;
    std::string p, a, la;
    std::vector<std::string> endpoints;  // of the peer made, empty: none made
  };
  const std::string id(reinterpret_cast<const char*>(make_id(0x12, 1).data()), 20);
  const std::string v4("\xC6\x33\x64\x07\x0B\xB8", 6);   // 198.51.100.7:3000
  const std::string lan("\xC0\xA8\x01\x07\x0B\xB9", 6);  // 192.168.1.7:3001
  std::string v6(18, '\0');
  v6[0] = '\x20', v6[1] = '\x01', v6[2] = '\x0d', v6[3] = '\xb8', v6[15] = 1, v6[16] = '\x0F', v6[17] = '\xA0';
  const std::string own(reinterpret_cast<const char*>(own_.data()), 20);
  const Row rows[] = {
      {"external and local", id, v4, lan, {"198.51.100.7:3000", "192.168.1.7:3001"}},
      {"IPv6 external", id, v6, "", {"[2001:db8::1]:4000"}},
      {"a of 4 bytes", id, v4.substr(0, 4), "", {}},
      {"a of 16 bytes", id, v6.substr(0, 16), "", {}},
      {"p of 19 bytes", id.substr(0, 19), v4, "", {}},
      {"this device", own, v4, "", {}},
      {"the any address", id, std::string(6, '\0'), "", {}},
      {"la of 18 bytes is ignored", id, v4, v6, {"198.51.100.7:3000"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Start();
    BencEntity answer;
    answer.init_dict();
    BencEntity* peers = answer.set_list("peers");
    BencEntity* e = peers->list_append_dict();
    e->set_string("p", row.p.data(), static_cast<int64_t>(row.p.size()));
    e->set_string("a", row.a.data(), static_cast<int64_t>(row.a.size()));
    if (!row.la.empty()) e->set_string("la", row.la.data(), static_cast<int64_t>(row.la.size()));
    // A good element after the tested one is still read.
    BencEntity* next = peers->list_append_dict();
    const PeerID other = make_id(0x12, 2);
    next->set_string("p", other.data(), 20);
    next->set_string("a", "\xC6\x33\x64\x08\x0B\xB8", 6);
    discovery_->OnTrackerResponse(answer);
    ASSERT_TRUE(Peer(other));
    std::shared_ptr<DiscoveryPeer> p =
        row.p.size() == 20 ? Peer(PeerID(reinterpret_cast<const uint8_t*>(row.p.data()))) : nullptr;
    std::vector<std::string> endpoints;
    if (p)
      for (const auto& ep : p->endpoints()) {
        endpoints.push_back(string_fmt("%A", ep->addr).c_str());
        // What a tunnel to it will be said to be reached through.
        EXPECT_TRUE(ep->from_tracker) << endpoints.back();
      }
    EXPECT_EQ(endpoints, row.endpoints);
    EXPECT_EQ(discovery_->peer_count(), row.endpoints.empty() ? 1u : 2u);
  }
}

// However long the tracker's list, a folder ends with at most 100 peers,
// the listed ones last and old ones making room at random.
TEST_F(Discovery, ATrackerListNeverTakesAFolderBeyondOneHundredPeers) {
  auto answer_of = [](int first, int count) {
    BencEntity answer;
    answer.init_dict();
    BencEntity* peers = answer.set_list("peers");
    for (int i = first; i < first + count; i++) {
      BencEntity* e = peers->list_append_dict();
      e->set_string("p", make_id(0x13, static_cast<uint8_t>(i)).data(), 20);
      // Each listed device has its own address.
      std::string a("\xC6\x33\x64\x00\x0B\xB8", 6);
      a[3] = static_cast<char>(i);
      a[4] = static_cast<char>(i >> 8);
      e->set_string("a", a.data(), 6);
    }
    return answer;
  };
  for (int i = 0; i < 90; i++)
    discovery_->AddPeer(make_id(0x14, static_cast<uint8_t>(i)), addr(string_fmt("10.1.0.%d:3000", i + 1).c_str()));
  ASSERT_EQ(discovery_->peer_count(), 90u);
  BencEntity twenty = answer_of(0, 20);
  discovery_->OnTrackerResponse(twenty);
  ASSERT_EQ(discovery_->peer_count(), 100u);
  for (int i = 0; i < 20; i++) EXPECT_EQ(discovery_->peers()[80 + i]->id(), make_id(0x13, static_cast<uint8_t>(i)));
  EXPECT_EQ(owner_.lost.size(), 10u);

  // A list of 500 is read only as far as its first 100.
  Start();
  BencEntity many;
  many.init_dict();
  BencEntity* peers = many.set_list("peers");
  for (int i = 0; i < 500; i++) {
    uint8_t b[20] = {0x15, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    BencEntity* e = peers->list_append_dict();
    e->set_string("p", b, 20);
    std::string a("\xC6\x33\x00\x00\x0B\xB8", 6);
    a[2] = static_cast<char>(i >> 8);
    a[3] = static_cast<char>(i);
    e->set_string("a", a.data(), 6);
  }
  discovery_->OnTrackerResponse(many);
  EXPECT_EQ(discovery_->peer_count(), 100u);
  uint8_t last[20] = {0x15, 0, 99};
  EXPECT_EQ(discovery_->peers().back()->id(), PeerID(last));
}

TEST(DiscoveryTransports, ATransportIsTriedWhenItsLayerIsThereAndNothingSwitchesItOff) {
  DebugOptions::create();
  DebugOptions* debug = DebugOptions::get();
  const uint32_t saved_features = debug->features_mask();
  const bool saved_lan = g_settings.net_allow_lan_connections;
  const TransportCalls saved_zrt = transport_calls(kTransportZrt);
  TransportCalls zrt;
  zrt.connect = [](TcpSocket*, const SockAddr&) { return false; };
  const SockAddr wan = SockAddr::parse("198.51.100.7:3000"), lan = SockAddr::parse("192.168.0.7:3000");
  struct Case {
    const char* what;
    int32_t transport;
    SockAddr address;
    uint32_t features;
    bool allow_lan, zrt_registered, allowed;
  };
  const Case cases[] = {
      {"TCP", kTransportTcp, wan, 0, false, false, true},
      {"TCP switched off", kTransportTcp, wan, 0x4, false, false, false},
      {"every direct transport off", kTransportTcp, wan, 0x1, false, false, false},
      {"zRT off switches only zRT", kTransportTcp, wan, 0x2, false, false, true},
      {"TCP on the LAN", kTransportTcp, lan, 0, false, false, false},
      {"TCP on the LAN allowed", kTransportTcp, lan, 0, true, false, true},
      {"zRT not built", kTransportZrt, wan, 0, false, false, false},
      {"zRT registered", kTransportZrt, wan, 0, false, true, true},
      {"zRT registered, switched off", kTransportZrt, wan, 0x2, false, true, false},
      {"zRT2 not built", kTransportZrt2, wan, 0, false, false, false},
      {"relays not built", kTransportRelay, wan, 0, false, false, false},
      {"over a tunnel", kTransportTunnel, wan, 0x1, false, false, true},
      {"unknown kind", kTransportKinds, wan, 0, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    debug->set_features_mask(c.features);
    g_settings.net_allow_lan_connections = c.allow_lan;
    transport_register(kTransportZrt, c.zrt_registered ? zrt : TransportCalls());
    EXPECT_EQ(TransportAllowed(c.transport, c.address), c.allowed);
  }
  debug->set_features_mask(saved_features);
  g_settings.net_allow_lan_connections = saved_lan;
  transport_register(kTransportZrt, saved_zrt);
}

// Each end of a pair of devices holds the same tunnels, in the order they
// came up there; whatever the order, both ends put the same one first.
// What the user is told of a tunnel's way to the device: a relay whatever
// its address, then the local network, then a tracker-listed address.
TEST(DiscoveryTransports, ATunnelsRouteIsRelayThenLanThenTrackerThenDirect) {
  struct Row {
    int32_t transport;
    const char* remote;
    bool listed;
    PeerRoute route;
  } rows[] = {
      {kTransportRelay, "192.168.1.2:3000", true, PeerRoute::kRelay},
      {kTransportRelay, "198.51.100.7:3000", false, PeerRoute::kRelay},
      {kTransportTcp, "192.168.1.2:3000", true, PeerRoute::kLan},
      {kTransportZrt2, "127.0.0.1:3000", false, PeerRoute::kLan},
      {kTransportZrt, "198.51.100.7:3000", true, PeerRoute::kTracker},
      {kTransportTcp, "[2001:db8::1]:4000", true, PeerRoute::kTracker},
      {kTransportTcp, "198.51.100.7:3000", false, PeerRoute::kDirect},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(transport_name(r.transport)) + " " + r.remote);
    EXPECT_EQ(RouteOfTunnel(r.transport, addr(r.remote), r.listed), r.route);
  }
}

TEST(DiscoveryTransports, BothEndsPreferTheSameTunnelWhateverOrderTheyCameUpIn) {
  uint8_t high_bytes[20] = {0x90}, low_bytes[20] = {0x10};
  const PeerID high(high_bytes), low(low_bytes);
  auto rank = [](int32_t priority, const PeerID& owner, int32_t transport, bool v4) {
    TunnelRank r;
    r.priority = priority;
    r.owner = owner;
    r.transport = transport;
    r.v4 = v4;
    return r;
  };
  struct Case {
    const char* what;
    std::vector<TunnelRank> tunnels;  // the first is the one both must prefer
  };
  const Case cases[] = {
      {"the better transport",
       {rank(5, low, kTransportTcp, true), rank(4, high, kTransportZrt2, true), rank(4, high, kTransportZrt, true)}},
      {"then the greater opener",
       {rank(3, high, kTransportZrt, true), rank(3, low, kTransportZrt2, true), rank(3, low, kTransportZrt, true)}},
      {"zRT and zRT2 one device opened",
       {rank(4, high, kTransportZrt2, true), rank(4, high, kTransportZrt, true), rank(4, low, kTransportZrt2, true)}},
      {"one transport over both families",
       {rank(3, high, kTransportZrt2, false), rank(3, high, kTransportZrt2, true),
        rank(3, high, kTransportZrt, false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<size_t> order(c.tunnels.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    do {
      std::vector<size_t> sorted = order;
      std::stable_sort(sorted.begin(), sorted.end(),
                       [&](size_t a, size_t b) { return RanksBefore(c.tunnels[a], c.tunnels[b]); });
      EXPECT_EQ(sorted.front(), 0u);
    } while (std::next_permutation(order.begin(), order.end()));
  }
}
