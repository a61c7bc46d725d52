// zRT under the socket objects on the loopback UDP port: a connection that
// carries bytes both ways between two sockets of this process, and a
// connect to a port where nobody listens, refused by the system's report.
#include "net/ZRTTransport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/UDPSocketManager.h"
#include "net/VirtualSocket.h"
#include "net/ZRTContext.h"
#include "net_support.h"
#include "runtime/SettingsRecords.h"

using nettest::Collect;
using nettest::Echo;
using nettest::run_until;

namespace {

Echo* g_accepted = nullptr;

void accept_echo(std::unique_ptr<VirtualSocket> carrier, const SockAddr&) {
  auto* e = new Echo;
  carrier->set_socket(e);
  e->attach_carrier(std::move(carrier), transport_socket_flag(kTransportZrt));
  g_accepted = e;
}

// zRT registered in the transport table for one test, on a bound manager.
class ZrtScope {
 public:
  ZrtScope() : saved_(transport_calls(kTransportZrt)) {
    network_init();
    udp_make_managers();
    NetworkLock lock;
    udp_manager_v4()->bind(SockAddr::from_ip4(0x7F000001, 0));
    TransportCalls calls = zrt_transport_calls();
    calls.accept_carried = accept_echo;
    transport_register(kTransportZrt, calls);
  }
  ~ZrtScope() { transport_register(kTransportZrt, saved_); }
  SockAddr address() const { return udp_manager_v4()->bound_address(); }

 private:
  TransportCalls saved_;
};

// A UDP port of 127.0.0.1 that nothing is bound to now.
uint16_t free_udp_port() {
  uint16_t port = 0;
  close(nettest::loopback_socket(SOCK_DGRAM, &port));
  return port;
}

}  // namespace

TEST(ZRTTransport, AConnectionOverTheUdpPortCarriesBytesBothWays) {
  ZrtScope zrt;
  g_accepted = nullptr;
  auto* c = new Collect;
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + (i >> 9));
  {
    NetworkLock lock;
    c->add_flags(kSockZrt);
    c->connect(zrt.address());
    c->write(data.data(), data.size());
  }
  // The accepted side echoes: the bytes come back whole and in order.
  ASSERT_TRUE(run_until([&] { return c->got.size() >= data.size(); }, 20000)) << c->got.size();
  EXPECT_TRUE(c->connected);
  EXPECT_TRUE(c->got == data);
  ASSERT_NE(g_accepted, nullptr);
  // The datagrams counted join the settings once: a second call adds nothing.
  const int64_t sent_before = g_settings.zrt_raw_send_hg + g_settings.zrt_raw_send_em;
  zrt_transport_add_counters_to_settings();
  const int64_t sent_after = g_settings.zrt_raw_send_hg + g_settings.zrt_raw_send_em;
  EXPECT_GT(sent_after - sent_before, 200);  // 300 kB each way in datagrams of 1402 bytes
  zrt_transport_add_counters_to_settings();
  EXPECT_EQ(g_settings.zrt_raw_send_hg + g_settings.zrt_raw_send_em, sent_after);
  {
    NetworkLock lock;
    EXPECT_EQ(c->transport_kind(), kTransportZrt);
    EXPECT_EQ(g_accepted->transport_kind(), kTransportZrt);
    EXPECT_EQ(c->get_peer_addr(), zrt.address().to_v4());
    c->disconnect();
  }
  // The far end sees the end of the stream and goes too.
  ASSERT_TRUE(run_until([&] { return zrt_transport_context()->sockets.count() == 0; }, 5000));
}

TEST(ZRTTransport, AConnectToAPortNobodyListensOnIsRefused) {
  ZrtScope zrt;
  auto* c = new Collect;
  SockAddr nobody = SockAddr::from_ip4(0x7F000001, free_udp_port());
  {
    NetworkLock lock;
    c->add_flags(kSockZrt);
    c->connect(nobody);
  }
  // The system's report ends it long before the first SYN would be sent
  // again (3 s).
  ASSERT_TRUE(run_until([&] { return c->error() != 0; }, 2500));
  EXPECT_EQ(c->error(), kErrConnRefused);
  NetworkLock lock;
  c->disconnect();
}

TEST(ZRTTransport, AnIpv6PeerIsUnreachableWithoutAnIpv6Manager) {
  ZrtScope zrt;
  auto* c = new Collect;
  SockAddr v6 = SockAddr::parse("[2001:db8::1]:4000");
  NetworkLock lock;
  c->add_flags(kSockZrt);
  c->connect(v6);
  EXPECT_EQ(c->error(), kErrNetUnreach);
  c->disconnect();
}
