// The transport table: each kind's fixed row (name, socket flag and back,
// rank), a kind usable only once its layer registers how it connects, and a
// carried connection that gets its carrier from the registered connect or
// fails as unreachable without one.
#include "net/Transports.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/qvlog.h"
#include "net/TcpSocket.h"
#include "net/network.h"

namespace {

// Restores a kind's registration when the test ends.
class Registration {
 public:
  explicit Registration(int32_t kind) : kind_(kind), saved_(transport_calls(kind)) {}
  ~Registration() { transport_register(kind_, saved_); }

 private:
  int32_t kind_;
  TransportCalls saved_;
};

int g_connects = 0;

}  // namespace

TEST(TransportTable, EachKindsRowAndItsSocketFlag) {
  struct Row {
    int32_t kind;
    const char* name;
    uint16_t flag;
    int32_t lan, wan;
    bool udp;
  };
  const Row rows[] = {
      {kTransportRelay, "RELAY", kSockRelayed, 1, 1, false},
      {kTransportTunnel, "TUNNELL", kSockTunnelled, 0, 0, false},
      {kTransportTcp, "TCP", 0, 5, 2, false},
      {kTransportZrt, "zRT", kSockZrt, 4, 3, true},
      {kTransportZrt2, "zRT2", kSockZrt2, 4, 3, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(transport_name(r.kind), r.name);
    EXPECT_EQ(transport_socket_flag(r.kind), r.flag);
    EXPECT_EQ(transport_of_socket_flags(static_cast<uint16_t>(r.flag | kSockDirty)), r.kind);
    EXPECT_EQ(transport_rank(r.kind, true), r.lan);
    EXPECT_EQ(transport_rank(r.kind, false), r.wan);
    EXPECT_EQ(transport_over_udp(r.kind), r.udp);
  }
  // A relayed connection is a relay's even when it also runs in a tunnel.
  EXPECT_EQ(transport_of_socket_flags(kSockRelayed | kSockTunnelled), kTransportRelay);
  uint64_t asserts = assert_failed_count();
  EXPECT_STREQ(transport_name(kTransportKinds), "");
  EXPECT_EQ(assert_failed_count(), asserts + 1);
  EXPECT_EQ(transport_rank(-1, true), 0);
}

TEST(TransportTable, AKindIsUsableOnceItsLayerRegistersHowItConnects) {
  Registration saved(kTransportZrt);
  transport_register(kTransportZrt, TransportCalls());
  EXPECT_TRUE(transport_usable(kTransportTcp));
  EXPECT_FALSE(transport_usable(kTransportZrt));
  TransportCalls zrt;
  zrt.accept = [](int, const SockAddr&) {};
  transport_register(kTransportZrt, zrt);
  EXPECT_FALSE(transport_usable(kTransportZrt));  // taking is not connecting
  zrt.connect = [](TcpSocket*, const SockAddr&) { return false; };
  transport_register(kTransportZrt, zrt);
  EXPECT_TRUE(transport_usable(kTransportZrt));
  EXPECT_EQ(transport_calls(kTransportZrt).accept, zrt.accept);
  EXPECT_FALSE(transport_usable(kTransportKinds));
}

// Without a registered connect a carried connection has no transport and
// fails at once; the registered one is asked for the carrier with the
// address (its scope names the tunnel).
TEST(TransportTable, ACarriedConnectAsksTheRegisteredConnect) {
  ASSERT_TRUE(network_init());
  Registration saved(kTransportTunnel);
  SockAddr to = SockAddr::from_ip4(0x7F000001, 9);
  to.scope = 7;
  transport_register(kTransportTunnel, TransportCalls());
  {
    NetworkLock lock;
    auto* s = new TcpSocket;
    s->add_flags(kSockTunnelled);
    s->connect(to);
    EXPECT_NE(s->error(), 0);
    delete s;
  }
  TransportCalls tunnel;
  tunnel.connect = [](TcpSocket*, const SockAddr& address) {
    g_connects++;
    EXPECT_EQ(address.scope, 7u);
    return false;  // no such tunnel
  };
  transport_register(kTransportTunnel, tunnel);
  g_connects = 0;
  {
    NetworkLock lock;
    auto* s = new TcpSocket;
    s->add_flags(kSockTunnelled);
    s->connect(to);
    EXPECT_EQ(g_connects, 1);
    EXPECT_NE(s->error(), 0);
    delete s;
  }
}
