// Applied network settings: the announcement on the core message queue, the
// peer port they bind (on loopback only here), and the IPv6 UDP manager
// that follows its setting.
#include "core/NetworkSettings.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "net/UDPSocketManager.h"
#include "net/network.h"
#include "runtime/CoreMessageQueue.h"
#include "runtime/NetworkLock.h"
#include "tests/net/net_support.h"
#include "tests/runtime/settings_support.h"
#include "transfer/PeerListenConnection.h"
#include "transfer/TorrentSession.h"

// Applying also binds the peer port once the network layer exists, as it may
// after another test of this program: named to the loopback interface, the
// port never listens on every address.
TEST_F(SettingsTest, AppliedNetworkSettingsAreAnnounced) {
  ASSERT_TRUE(network_init());
  nettest::ConfigScope restored([](NetworkConfig&) {});
  g_settings.bind_interface = "lo";
  g_settings.net_disable_incoming_ipv6 = true;
  CoreMessageQueue::CreateInstance();
  CoreMessageQueue* queue = CoreMessageQueue::Instance();
  ApplyNetworkSettings(true, true);
  {
    NetworkLock lock;
    PeerListenConnection* peer = TorrentSession::Instance()->listener_v4();
    ASSERT_NE(peer, nullptr);
    uint16_t port = static_cast<uint16_t>(g_settings.bind_port);
    EXPECT_EQ(peer->bound_address(), SockAddr::from_ip4(0x7F000001, port));
  }
  std::vector<uint64_t> posted;
  CoreMessage m;
  while (queue->Take(&m, 0)) {
    EXPECT_EQ(m.code, kCoreMsgApp);
    posted.push_back(m.word);
  }
  EXPECT_EQ(posted, (std::vector<uint64_t>{kAppMsgSettingsChanged, kAppMsgNetworkSettingsApplied}));
  ApplyNetworkSettings(false, false);
  EXPECT_EQ(queue->Size(), 0u);
  CoreMessageQueue::DestroyInstance();
  TorrentSession::Instance()->CloseListenPorts();
}

// "net.disable_incoming_ipv6" changed while running: switched off, the IPv6
// UDP manager comes up on the peer port (on ::1 beside a loopback IPv4 one)
// and receives; switched on again, it is gone and its port is free.
TEST_F(SettingsTest, TheIpv6UdpManagerFollowsItsSettingWhileRunning) {
  if (!nettest::ipv6_loopback_usable()) GTEST_SKIP() << "::1 cannot be bound here: no IPv6 loopback";
  ASSERT_TRUE(network_init());
  nettest::ConfigScope restored([](NetworkConfig&) {});
  g_settings.bind_interface = "lo";
  g_settings.net_disable_incoming_ipv6 = true;
  ApplyNetworkSettings(true, false);
  ASSERT_EQ(udp_manager_v6(), nullptr);
  const uint16_t port = static_cast<uint16_t>(g_settings.bind_port);

  g_settings.net_disable_incoming_ipv6 = false;
  ApplyNetworkSettings(false, false);
  UDPSocketManager* m = udp_manager_v6();
  ASSERT_NE(m, nullptr);
  SockAddr expected = SockAddr::parse("::1");
  expected.port = port;
  EXPECT_EQ(m->bound_address(), expected);
  int sender = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_loopback;
  at.sin6_port = htons(port);
  ASSERT_EQ(sendto(sender, "six", 3, 0, reinterpret_cast<sockaddr*>(&at), sizeof at), 3);
  EXPECT_TRUE(nettest::run_until([&] { return m->received() == 1; }));
  close(sender);

  g_settings.net_disable_incoming_ipv6 = true;
  ApplyNetworkSettings(false, false);
  EXPECT_EQ(udp_manager_v6(), nullptr);
  int again = socket(AF_INET6, SOCK_DGRAM, 0);
  EXPECT_EQ(bind(again, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << "the port is free";
  close(again);
  TorrentSession::Instance()->CloseListenPorts();
}
