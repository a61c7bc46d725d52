// Applied network settings: the announcement on the core message queue, and
// the peer port they bind (on loopback only here).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/NetworkSettings.h"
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
