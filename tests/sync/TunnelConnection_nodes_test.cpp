// Two devices on 127.0.0.1, each a test node process with its clock moved
// by the test: known hosts lead to pings, pings to a tunnel, and request
// channels run inside it; a node that stops is reported lost and found
// again when it comes back. A device this test process plays itself tries
// the hostile cases: a tunnel request without a valid device id, and more
// channels than one tunnel carries, opened at once after the accept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/FoundationSettings.h"
#include "foundation/bencoding.h"
#include "runtime/settings.h"
#include "sync/SyncTcpReq.h"
#include "sync/TunnelConnection.h"
#include "tests/net/net_support.h"
#include "tests/sync/request_support.h"
#include "tests/tools/node_process.h"

using nettest::Collect;
using nettest::run_until;
using nodetest::NodeProcess;
using reqtest::message;

namespace {

// What a node's "found" line says.
struct Found {
  std::string id;
  int port = 0;  // of the reported address
  int transport = 0;
  uint32_t tunnel = 0;
  int local = 0;  // this node's end of the tunnel
};

Found parse_found(const std::string& line) {
  Found f;
  char id[64] = {}, addr[64] = {};
  unsigned tunnel = 0;
  if (sscanf(line.c_str(), "found %63s %63s transport=%d tunnel=%u local=%d", id, addr, &f.transport, &tunnel,
             &f.local) == 5) {
    f.id = id;
    f.tunnel = tunnel;
    const char* colon = strrchr(addr, ':');
    f.port = colon ? atoi(colon + 1) : 0;
  }
  return f;
}

// A node's settled best tunnel to one peer ("best" line).
struct Best {
  uint32_t tunnel = 0;
  int port = 0;   // the far end of the tunnel's connection
  int local = 0;  // this node's end
  int tunnels = 0;
};

struct Node {
  NodeProcess process;
  int port = 0;
  std::string id;

  bool Start(const std::vector<std::string>& args) { return process.StartReady(args, &port, &id); }
  void Tick(int n = 1) { ASSERT_NE(process.Ask("tick " + std::to_string(n), "ticked"), ""); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  // The best tunnel to `peer` once no tunnel try is in flight any more.
  Best Settled(const std::string& peer) {
    Best b;
    for (int i = 0; i < 200; i++) {
      process.Send("best");
      std::string line;
      for (;;) {
        std::string l = process.WaitFor("best ", 2000);
        if (l.empty() || l == "best end") break;
        if (l.compare(5, peer.size(), peer) == 0) line = l;
      }
      int inflight = 1;
      char id[64];
      if (!line.empty() &&
          sscanf(line.c_str(), "best %63s tunnel=%u port=%d local=%d tunnels=%d inflight=%d", id, &b.tunnel, &b.port,
                 &b.local, &b.tunnels, &inflight) == 6 &&
          inflight == 0)
        return b;
      usleep(20000);
    }
    return Best();
  }
};

std::string new_key() { return SyncSecret::GenerateV3().c_str(); }

// The best tunnels of two nodes to each other once both have settled on
// the same tunnels (a tunnel one of them accepted may still be on its way
// to the other).
std::pair<Best, Best> settled(Node& a, Node& b) {
  Best ba, bb;
  for (int i = 0; i < 50; i++) {
    ba = a.Settled(b.id);
    bb = b.Settled(a.id);
    if (ba.tunnels == bb.tunnels && ba.port == bb.local && bb.port == ba.local) break;
  }
  return {ba, bb};
}

}  // namespace

TEST(DiscoveryNodes, KnownHostsOnBothSidesMakeOneTunnelThatCarriesRequestsAndComesBack) {
  std::string key = new_key();
  Node a, b;
  ASSERT_TRUE(a.Start({"--key", key, "--manual-clock"}));
  ASSERT_TRUE(b.Start({"--key", key, "--manual-clock"}));
  a.process.Ask("host " + b.address(), "added");
  b.process.Ask("host " + a.address(), "added");
  a.Tick();
  b.Tick();
  Found fa = parse_found(a.process.WaitFor("found "));
  Found fb = parse_found(b.process.WaitFor("found "));
  // Each reports the other through a tunnel, its id in the address's scope.
  EXPECT_EQ(fa.id, b.id);
  EXPECT_EQ(fb.id, a.id);
  EXPECT_EQ(fa.transport, 1);
  EXPECT_EQ(fb.transport, 1);
  EXPECT_GT(fa.tunnel, 0u);
  EXPECT_GT(fb.tunnel, 0u);
  // Both chose the same connection: each one's far end is the other's own.
  // When both pinged in the same second each opened a tunnel, and the one
  // kept is the greater id's.
  auto [ba, bb] = settled(a, b);
  ASSERT_GT(ba.tunnel, 0u);
  ASSERT_GT(bb.tunnel, 0u);
  EXPECT_EQ(ba.port, bb.local);
  EXPECT_EQ(bb.port, ba.local);
  EXPECT_EQ(ba.tunnels, bb.tunnels);
  if (ba.tunnels == 2) {
    const Best& greater = a.id > b.id ? ba : bb;
    const Node& other = a.id > b.id ? b : a;
    EXPECT_EQ(greater.port, other.port);  // it connected to the other's peer port
  }

  // Request channels inside the tunnel, opened from either side.
  EXPECT_EQ(a.process.Ask("send hello", "reply "), "reply re:hello");
  EXPECT_NE(b.process.WaitFor("request hello"), "");
  EXPECT_EQ(b.process.Ask("send again", "reply "), "reply re:again");
  EXPECT_NE(a.process.WaitFor("request again"), "");

  // B goes: A reports it lost at its next second.
  std::string b_id = b.id;
  int b_port = b.port;
  a.process.TakeAll();
  EXPECT_EQ(b.process.Stop(), 0);
  EXPECT_EQ(a.process.TickUntil("lost ", 3), "lost " + b_id);
  // B comes back with its id and port and pings A; A's next tries find it.
  ASSERT_TRUE(
      b.Start({"--key", key, "--manual-clock", "--id", b_id, "--port", std::to_string(b_port), "--host", a.address()}));
  b.Tick();
  Found again = parse_found(a.process.TickUntil("found ", 15));
  EXPECT_EQ(again.id, b_id);
  EXPECT_EQ(again.transport, 1);
  EXPECT_GT(again.tunnel, ba.tunnel);  // a new tunnel, a new id
  EXPECT_NE(b.process.WaitFor("found " + a.id), "");
  EXPECT_EQ(a.process.Ask("send back", "reply "), "reply re:back");
  EXPECT_EQ(a.process.Stop(), 0);
  EXPECT_EQ(b.process.Stop(), 0);
}

TEST(DiscoveryNodes, WhenOnlyOneKnowsTheOtherThePingedSideOpensTheTunnel) {
  std::string key = new_key();
  Node a, b;
  ASSERT_TRUE(b.Start({"--key", key, "--manual-clock"}));
  ASSERT_TRUE(a.Start({"--key", key, "--manual-clock", "--host", b.address()}));
  a.Tick();
  Found fb = parse_found(b.process.WaitFor("found "));
  Found fa = parse_found(a.process.WaitFor("found "));
  EXPECT_EQ(fb.id, a.id);
  EXPECT_EQ(fa.id, b.id);
  // B connected to the address A pinged from, A's peer port.
  EXPECT_EQ(fb.port, a.port);
  EXPECT_EQ(fa.local, a.port);
  EXPECT_EQ(b.process.Ask("send hi", "reply "), "reply re:hi");
}

TEST(DiscoveryNodes, OfTwoTunnelsBothChooseTheOneOpenedByTheGreaterId) {
  // Each knows the other's id and address (stored peers), so both try a
  // tunnel in their first second and both tunnels are made.
  std::string key = new_key();
  Node a, b;
  ASSERT_TRUE(a.Start({"--key", key, "--manual-clock", "--id", "10AA000000000000000000000000000000000001"}));
  ASSERT_TRUE(b.Start({"--key", key, "--manual-clock", "--id", "10BB000000000000000000000000000000000002"}));
  a.process.Ask("peer " + b.id + "@" + b.address(), "added");
  b.process.Ask("peer " + a.id + "@" + a.address(), "added");
  a.process.Send("tick 1");
  b.process.Send("tick 1");
  auto [ba, bb] = settled(a, b);
  ASSERT_EQ(ba.tunnels, 2);
  ASSERT_EQ(bb.tunnels, 2);
  // B has the greater id: the chosen tunnel is B's outgoing connection, so
  // at B the far end is A's peer port, and at A its own end is.
  EXPECT_EQ(bb.port, a.port);
  EXPECT_EQ(ba.local, a.port);
  EXPECT_EQ(ba.port, bb.local);
  EXPECT_EQ(a.process.Ask("send pick", "reply "), "reply re:pick");
}

// This process is a third device of the folder, speaking to one node.
class HostileDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    reqtest::start_sync_thread();
    network_init();
    g_settings.net_allow_lan_connections = true;
    uint8_t own[20] = {0x10, 0xEE};
    own[19] = 3;
    own_ = PeerID(own);
    foundation_settings::set_peer_id(own);
    key_text_ = new_key();
    key_ = CreateUnmanagedFolderKey(key_text_.c_str());
    ASSERT_TRUE(node_.Start({"--key", key_text_, "--manual-clock"}));
    node_id_.FromString(node_.id.c_str());
  }
  // A request to the node's peer port, heard by `user`.
  SyncTcpReq* Open(const std::shared_ptr<reqtest::User>& user) {
    SyncTcpReq* r = SyncTcpReq::CreateForDevice(user, key_, node_id_, 0);
    r->Connect(SockAddr::parse(node_.address().c_str()), kTransportTcp);
    return r;
  }
  static BencEntity TunnelConnect(const void* p, int64_t length) {
    BencEntity m = message("tunnel_connect", "v", "2.3.7");
    if (p) m.set_string("p", p, length);
    return m;
  }

  Node node_;
  PeerID own_;
  PeerID node_id_;
  std::string key_text_;
  std::shared_ptr<FolderKey> key_;
};

TEST_F(HostileDevice, ATunnelRequestWithoutAValidIdGetsNoAnswerAndNoTunnel) {
  struct Case {
    const char* name;
    int64_t length;  // of "p"; -1: none; 20: the node's own id
  };
  for (Case k :
       {Case{"no p", -1}, Case{"p of 19 bytes", 19}, Case{"p of 21 bytes", 21}, Case{"p naming the node itself", 20}}) {
    SCOPED_TRACE(k.name);
    auto user = std::make_shared<reqtest::User>();
    SyncTcpReq* r = Open(user);
    uint8_t p[21] = {0x10};
    if (k.length == 20) memcpy(p, node_id_.data(), PeerID::kSize);
    r->SendMessage(TunnelConnect(k.length < 0 ? nullptr : p, k.length));
    // The node cancels the request: the channel ends, never answered.
    ASSERT_TRUE(run_until([&] { return user->Count("end") == 1; }));
    EXPECT_EQ(user->Count("m=tunnel_accept"), 0);
  }
  // No tunnel and no peer came of it: the list is empty.
  EXPECT_EQ(node_.process.Ask("peers", "peer"), "peers end");
}

TEST_F(HostileDevice, ChannelsBeyondTheCapAreClosedAndTheTunnelCarriesOn) {
  // The device opens the tunnel and, the moment "tunnel_accept" arrives,
  // one channel more than the cap: the node must read them as records.
  transport_register(kTransportTunnel, TunnelConnection::Transport());
  struct Owner : TunnelConnectionCallback {
    void OnTunnelClosed(TunnelConnection*) override { closed = true; }
    bool closed = false;
  } owner;
  std::vector<Collect*> channels;
  uint32_t tunnel_id = 0;
  auto user = std::make_shared<reqtest::User>();
  user->on_message = [&](SyncTcpReq* r, BencEntity&) {
    NetworkLock lock;
    auto* t = new TunnelConnection(*r, &owner, key_, own_, node_id_);
    r->Cancel();
    tunnel_id = t->id();
    for (size_t i = 0; i <= TunnelConnection::kMaxChannels; i++) {
      auto* c = new Collect;
      c->add_flags(kSockTunnelled);
      SockAddr through = SockAddr::parse(node_.address().c_str());
      through.scope = tunnel_id;
      c->connect(through);
      channels.push_back(c);
    }
  };
  SyncTcpReq* r = Open(user);
  r->SendMessage(TunnelConnect(own_.data(), 20));
  ASSERT_TRUE(run_until([&] { return channels.size() == TunnelConnection::kMaxChannels + 1; }));
  auto count = [&](int32_t state) {
    int n = 0;
    for (Collect* c : channels) n += c->state() == state;
    return n;
  };
  ASSERT_TRUE(run_until(
      [&] { return count(kTcpConnected) == int{TunnelConnection::kMaxChannels} && count(kTcpRemoteClosed) == 1; }));
  EXPECT_EQ(channels.back()->state(), kTcpRemoteClosed);
  EXPECT_FALSE(owner.closed);
  // Once a channel is closed a request channel fits, and the node's folder
  // answers it through the tunnel.
  {
    NetworkLock lock;
    channels.front()->disconnect();
    channels.back()->disconnect();
  }
  auto asking = std::make_shared<reqtest::User>();
  SyncTcpReq* inside = SyncTcpReq::CreateForDevice(asking, key_, node_id_, 0);
  SockAddr through = SockAddr::parse(node_.address().c_str());
  through.scope = tunnel_id;
  run_until([] { return false; }, 200);
  inside->Connect(through, kTransportTunnel);
  inside->SendMessage(message("hello"));
  EXPECT_TRUE(run_until([&] { return asking->Count("m=re:hello") == 1; }));
  EXPECT_NE(node_.process.WaitFor("request hello"), "");
  EXPECT_FALSE(owner.closed);
  {
    NetworkLock lock;
    for (size_t i = 1; i + 1 < channels.size(); i++) channels[i]->disconnect();
    inside->Cancel();
    if (TunnelConnection* t = TunnelConnection::FindById(tunnel_id)) t->Detach();
  }
  run_until([] { return false; }, 200);
}
