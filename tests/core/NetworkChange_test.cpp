// A change of network in one process with the real network thread: with a
// network every open connection fails with error 51 while listeners keep
// accepting, the multicast sockets reopen, the peer port is bound again, the
// folders stop and start, discovery peers and tracker registrations go and
// warning 12 clears; without one connections and multicast sockets stay,
// folders stop and stay stopped and warning 12 is raised. Every change
// rebuilds, even to the same kind. Everything is on loopback ("lo").
#include "core/NetworkChange.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/NetworkSettings.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/ErrorCodes.h"
#include "foundation/Thread.h"
#include "net/NetworkThread.h"
#include "net/network.h"
#include "sync/FileSyncBroadcastSocket.h"
#include "sync/FolderDiscovery.h"
#include "sync/SyncDiscovery.h"
#include "sync/SyncTracker.h"
#include "sync/TrackerThreadMessages.h"
#include "tests/core/sync_manager_support.h"
#include "tests/net/net_support.h"
#include "transfer/PeerListenConnection.h"
#include "transfer/TorrentSession.h"

namespace {

// Each folder start makes one discovery and each stop ends it.
std::atomic<int> g_made{0};
std::atomic<int> g_ended{0};

class CountedDiscovery : public FolderDiscovery {
 public:
  CountedDiscovery() { g_made++; }
  ~CountedDiscovery() override { g_ended++; }
  void AddPeer(const PeerID&, const SockAddr&) override {}
  void AddEndpoint(const SockAddr&) override {}
};

std::unique_ptr<FolderDiscovery> make_counted(const FolderDiscoveryRequest&) {
  return std::make_unique<CountedDiscovery>();
}

// Keeps the last error a client connection saw, beyond its life (the loop
// may delete a failed socket).
std::atomic<int32_t> g_client_error{0};

class Client : public nettest::Collect {
 public:
  void on_error(int32_t code, bool from_system, const char* message) override {
    g_client_error = code;
    Collect::on_error(code, from_system, message);
  }
};

void drop_message(SyncThreadMessage* m) { delete m; }

class NetworkChangeTest : public SyncManagerTest {
 public:
  void SetUp() override {
    SyncManagerTest::SetUp();
    ASSERT_TRUE(network_init());
    g_settings.bind_interface = "lo";
    g_settings.net_disable_incoming_ipv6 = true;
    network_config_.emplace([](NetworkConfig& c) { c.bind_interface = "lo"; });
    CloseMulticastSockets();
    g_made = g_ended = 0;
    g_client_error = 0;
    SetFolderDiscoveryMaker(make_counted);
    set_tracker_message_poster(drop_message);
    install_network_change_hooks(&manager);
    ASSERT_TRUE(network_start_thread(&thread));
  }
  void TearDown() override {
    network_join_thread(&thread);
    {
      CoreLock core;
      NetworkLock net;
      SyncTracker::Clear();
      discovery.reset();
      // The loop's end forgot the sockets: the test's own go with it.
      for (TcpSocket* s : sockets) delete s;
      listener.reset();
    }
    NetworkState::GetInstance()->SetHooks(NetworkChangeHooks());
    CloseMulticastSockets();
    TorrentSession::Instance()->CloseListenPorts();
    set_tracker_message_poster(nullptr);
    SetFolderDiscoveryMaker(nullptr);
    network_config_.reset();
    SyncManagerTest::TearDown();
  }

  // A started folder of the manager, with a key so that it has discovery.
  SyncFolder* AddFolder(const char* path) {
    auto* folder = new SyncFolder(path, CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str()),
                                  kFolderAccessReadWrite, next_id++);
    CoreLock lock;
    manager.AddFolderToList(folder);  // starts it
    return folder;
  }
  // A discovery beside the folders (an invitation's, say) with one peer,
  // registered with a tracker (the test's listener).
  void AddDiscoveryWithPeerAndTracker(const SockAddr& tracker) {
    auto key = CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str());
    CoreLock core;
    discovery = std::make_unique<SyncDiscovery>(key, std::weak_ptr<SyncTcpReqCallback>());
    uint8_t id[20] = {0x42};
    {
      NetworkLock net;
      discovery->AddPeer(PeerID(id), SockAddr::from_ip4(0x7F000001, 9));
    }
    SyncTracker::Announce(*key, tracker, discovery.get(), {}, true);
  }
  // A listener whose accepted connections collect what arrives.
  nettest::Listener* Listen() {
    listener = std::make_unique<nettest::Listener>([this]() -> TcpSocket* {
      auto* s = new nettest::Collect;
      sockets.push_back(s);
      return s;
    });
    return listener->open() ? listener.get() : nullptr;
  }
  // A client connection to the listener.
  void Open(const nettest::Listener& listener) {
    NetworkLock lock;
    client = new Client;
    sockets.push_back(client);
    client->connect(listener.address());
  }
  // A connection that carries `text` to a newly accepted socket.
  bool Connect(const nettest::Listener& listener, const std::string& text) {
    Open(listener);
    {
      NetworkLock lock;
      client->write(text.data(), text.size());
    }
    return Received(text);
  }
  // An accepted connection has received exactly `text`.
  bool Received(const std::string& text) {
    return Wait([&] {
      for (TcpSocket* s : sockets)
        if (auto* c = dynamic_cast<nettest::Collect*>(s); c && c != client && c->got == text) return true;
      return false;
    });
  }
  // Waits for the network thread to have done something (real I/O).
  bool Wait(const std::function<bool()>& done) {
    for (int i = 0; i < 500; i++) {
      {
        NetworkLock lock;
        if (done()) return true;
      }
      sleep_ms(10);
    }
    return false;
  }
  bool Warning12() { return manager.GetActiveWarnings().Has(12); }

  SyncManager manager;
  Thread thread{network_stop_request};
  std::optional<nettest::ConfigScope> network_config_;
  std::unique_ptr<SyncDiscovery> discovery;
  std::unique_ptr<nettest::Listener> listener;
  std::vector<TcpSocket*> sockets;  // under the network lock
  Client* client = nullptr;
  uint64_t next_id = 1;
};

TEST_F(NetworkChangeTest, AWiredChangeRebuildsTheNetworkAndRestartsTheFolders) {
  ASSERT_TRUE(Listen());
  ASSERT_TRUE(Connect(*listener, "first"));
  SyncFolder* a = AddFolder("/f/a");
  SyncFolder* b = AddFolder("/f/b");
  AddDiscoveryWithPeerAndTracker(listener->address());
  ASSERT_EQ(SyncTracker::RegistrationCount(), 1u);
  manager.GetActiveWarnings().SetNetworkAvailable(false);
  ASSERT_EQ(g_made, 2);

  const uint64_t rebuilds = NetworkState::GetInstance()->rebuild_count();
  NetworkState::GetInstance()->SetNetworkType(kNetworkWired);
  EXPECT_EQ(NetworkState::GetInstance()->rebuild_count(), rebuilds + 1);
  EXPECT_EQ(NetworkState::GetInstance()->GetKind(), kNetworkWired);
  EXPECT_TRUE(NetworkState::GetInstance()->IsWifiOrWired());

  // The connection failed as unreachable; the listener, kept across the new
  // poller, accepts the next one.
  EXPECT_EQ(g_client_error, kErrNetUnreach);
  g_client_error = 0;
  EXPECT_TRUE(Connect(*listener, "second"));
  EXPECT_EQ(g_client_error, 0) << "the new connection works";
  {
    NetworkLock lock;
    EXPECT_EQ(MulticastSocketCount(), 1u) << "opened on the bound interface";
    PeerListenConnection* peer = TorrentSession::Instance()->listener_v4();
    ASSERT_NE(peer, nullptr) << "the peer port was bound again";
    EXPECT_EQ(peer->bound_address(), SockAddr::from_ip4(0x7F000001, static_cast<uint16_t>(g_settings.bind_port)));
    EXPECT_EQ(discovery->peer_count(), 0u) << "discovery peers expired";
  }
  // Each folder stopped (its discovery ended) and started (a new one).
  EXPECT_EQ(g_ended, 2);
  EXPECT_EQ(g_made, 4);
  EXPECT_FALSE(a->IsStopped());
  EXPECT_FALSE(b->IsStopped());
  EXPECT_FALSE(manager.IsStopped());
  EXPECT_EQ(SyncTracker::RegistrationCount(), 0u);
  EXPECT_FALSE(Warning12());

  // The same kind again is a full rebuild again.
  g_client_error = 0;
  NetworkState::GetInstance()->SetNetworkType(kNetworkWired);
  EXPECT_EQ(g_client_error, kErrNetUnreach);
  EXPECT_EQ(g_made, 6);
  EXPECT_EQ(NetworkState::GetInstance()->rebuild_count(), rebuilds + 2);
}

TEST_F(NetworkChangeTest, NoNetworkStopsTheFoldersButKeepsTheSockets) {
  ASSERT_TRUE(Listen());
  ASSERT_TRUE(Connect(*listener, "first"));
  OpenMulticastSockets();
  SyncFolder* a = AddFolder("/f/a");

  NetworkState::GetInstance()->SetNetworkType(kNetworkNone);
  EXPECT_FALSE(NetworkState::GetInstance()->IsReachable());
  EXPECT_TRUE(a->IsStopped());
  EXPECT_TRUE(manager.IsStopped());
  EXPECT_EQ(g_ended, 1);
  EXPECT_TRUE(Warning12());
  {
    NetworkLock lock;
    EXPECT_EQ(MulticastSocketCount(), 1u);
    client->write("still", 5);
  }
  EXPECT_TRUE(Received("firststill")) << "the connection was left alone";
  EXPECT_EQ(g_client_error, 0);

  // Still no network: the folders stay stopped.
  NetworkState::GetInstance()->SetNetworkType(kNetworkNone);
  EXPECT_TRUE(a->IsStopped());
  EXPECT_EQ(g_made, 1);

  // A mobile network starts the folders but opens no multicast socket.
  NetworkState::GetInstance()->SetNetworkType(kNetworkMobile);
  EXPECT_TRUE(NetworkState::GetInstance()->IsMobile());
  EXPECT_FALSE(a->IsStopped());
  EXPECT_FALSE(Warning12());
  {
    NetworkLock lock;
    EXPECT_EQ(MulticastSocketCount(), 0u);
  }
  NetworkState::GetInstance()->SetNetworkType(kNetworkWifi);
  EXPECT_FALSE(NetworkState::GetInstance()->IsMobile());
  NetworkLock lock;
  EXPECT_EQ(MulticastSocketCount(), 1u);
}

}  // namespace
