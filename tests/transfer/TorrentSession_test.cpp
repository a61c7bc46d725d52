// The transfer session: binding the peer port and the UDP socket beside it
// (random and fixed ports, every address in a network namespace of the
// test's own, the interface named by "bind_interface", a second binding that
// changes nothing, a taken port), the port-mapping step, the once-a-second
// work of the tick, and the shutdown.
#include "transfer/TorrentSession.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "net/BandwidthChannel.h"
#include "net/NetworkConfig.h"
#include "net/Transports.h"
#include "net/UDPSocketManager.h"
#include "net/network.h"
#include "platform/SocketOps.h"
#include "runtime/SettingsRecords.h"
#include "tests/common/log_capture.h"
#include "tests/common/loopback_port.h"
#include "tests/net/net_support.h"
#include "tests/transfer/torrent_support.h"
#include "transfer/PeerListenConnection.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// The settings the binding reads, put back after each test.
class PortSettings {
 public:
  PortSettings()
      : port_(g_settings.bind_port),
        interface_(g_settings.bind_interface),
        no_v6_(g_settings.net_disable_incoming_ipv6) {
    g_settings.net_disable_incoming_ipv6 = true;
  }
  ~PortSettings() {
    g_settings.bind_port = port_;
    g_settings.bind_interface = interface_;
    g_settings.net_disable_incoming_ipv6 = no_v6_;
  }

 private:
  int32_t port_;
  qstring interface_;
  bool no_v6_;
};

// The calling thread's sockets live in a network namespace of their own,
// with its loopback up, until this goes: a port bound on every address there
// reaches no real interface. Making one needs root.
class PrivateNetwork {
 public:
  PrivateNetwork() {
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || unshare(CLONE_NEWNET) != 0) {
      error_ = strerror(errno);
      return;
    }
    entered_ = true;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq r = {};
    strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
    if (!(up && ioctl(s, SIOCSIFFLAGS, &r) == 0)) error_ = strerror(errno);
    if (s >= 0) close(s);
  }
  ~PrivateNetwork() {
    if (entered_ && setns(home_, CLONE_NEWNET) != 0) ADD_FAILURE() << "setns: " << strerror(errno);
    if (home_ >= 0) close(home_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;
  // Empty once the namespace is made and its loopback is up.
  const std::string& error() const { return error_; }

 private:
  int home_ = -1;
  bool entered_ = false;
  std::string error_;
};

int g_accepted = 0;

uint16_t free_port() { return ntohs(unused_loopback_port().sin_port); }

class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    network_init();
    g_accepted = 0;
    TransportCalls tcp;
    tcp.accept = [](int fd, const SockAddr&) {
      g_accepted++;
      os_close_socket(fd, false);
      network_count_descriptor(-1);
    };
    transport_register(kTransportTcp, tcp);
  }
  void TearDown() override { transport_register(kTransportTcp, TransportCalls()); }

  // "bind_interface" names the loopback interface, whose address the
  // settings applier put into the network configuration.
  void NameLoopback() {
    g_settings.bind_interface = "lo";
    SockAddr lo = SockAddr::from_ip4(kLoopback, 0);
    interface_.emplace([lo](NetworkConfig& c) { c.bind_address = lo; });
  }
  // Binds on the loopback interface's address at a free port.
  SockAddr BindOnLoopback() {
    NameLoopback();
    g_settings.bind_port = free_port();
    session_.BindListenPorts(false);
    return Listening();
  }
  SockAddr Listening() {
    NetworkLock lock;
    return session_.listener_v4() ? session_.listener_v4()->bound_address() : SockAddr::any();
  }
  // A connection to the listener on 127.0.0.1 is accepted.
  bool Accepts(uint16_t port) {
    int before = g_accepted;
    int fd = -1;
    if (os_socket(kOsFamilyV4, true, &fd)) return false;
    struct sockaddr_storage ss;
    uint32_t len = SockAddr::from_ip4(kLoopback, port).to_sockaddr(&ss);
    os_connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    bool ok = nettest::run_until([&] { return g_accepted > before; });
    os_close_socket(fd, false);
    return ok;
  }

  PortSettings settings_;
  std::optional<nettest::ConfigScope> interface_;
  UDPSocketManager udp_;
  TorrentSession session_{&udp_};
};

}  // namespace

TEST_F(Binding, TheListenerAndTheUdpSocketShareTheConfiguredPort) {
  struct Case {
    const char* name;
    bool random;
    bool loopback_named;
  } cases[] = {
      {"bind_port 0: a random port, written back", true, true},
      {"a fixed port on every address", false, false},
      {"a fixed port on the named interface's address", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = c.random ? 0 : free_port();
    // Every address is bound only where no real interface is.
    std::optional<PrivateNetwork> isolated;
    if (!c.loopback_named) {
      isolated.emplace();
      if (!isolated->error().empty()) {
        fprintf(stderr, "case \"%s\" skipped: no network namespace (%s)\n", c.name, isolated->error().c_str());
        continue;
      }
    }
    g_settings.bind_port = port;
    g_settings.bind_interface = "";
    interface_.reset();
    if (c.loopback_named) NameLoopback();
    session_.BindListenPorts(true);
    SockAddr at = Listening();
    if (c.random) {
      EXPECT_GE(at.port, 10000);
      EXPECT_LE(at.port, 65000);
      EXPECT_EQ(g_settings.bind_port, at.port);
    } else {
      EXPECT_EQ(at.port, port);
      EXPECT_EQ(g_settings.bind_port, port);
    }
    EXPECT_EQ(at.get_ip4(), c.loopback_named ? kLoopback : 0u);
    EXPECT_EQ(udp_.bound_address(), at);
    EXPECT_EQ(session_.listener_v6(), nullptr);
    EXPECT_TRUE(Accepts(at.port));
  }
}

// Applied again unchanged: no socket moves, but the mapping step runs. A
// port that is taken is logged and the listener stays where it was; the UDP
// socket follows the configured number all the same.
TEST_F(Binding, UnchangedSettingsKeepTheSocketsAndATakenPortKeepsTheListener) {
  SockAddr first = BindOnLoopback();
  int listener_fd, udp_fd;
  {
    NetworkLock lock;
    listener_fd = session_.listener_v4()->fd();
    udp_fd = udp_.fd();
  }
  uint64_t steps = session_.port_mapping_steps();
  session_.BindListenPorts(false);
  {
    NetworkLock lock;
    EXPECT_EQ(session_.listener_v4()->fd(), listener_fd);
    EXPECT_EQ(udp_.fd(), udp_fd);
  }
  EXPECT_EQ(Listening(), first);
  EXPECT_EQ(session_.port_mapping_steps(), steps + 1);

  // Forced, the same port is bound again.
  session_.BindListenPorts(true);
  EXPECT_EQ(Listening(), first);
  EXPECT_TRUE(Accepts(first.port));

  // Another program holds the next port.
  nettest::Listener other([] { return static_cast<TcpSocket*>(nullptr); });
  ASSERT_TRUE(other.open());
  uint16_t taken = static_cast<uint16_t>(other.listening_port());
  g_settings.bind_port = taken;
  new_main_log_lines();
  session_.BindListenPorts(false);
  std::string log = new_main_log_lines();
  EXPECT_NE(log.find("TCP port bind failed 127.0.0.1:" + std::to_string(taken) + ": (48) "), std::string::npos) << log;
  EXPECT_EQ(Listening(), first);
  EXPECT_EQ(g_settings.bind_port, taken);
  EXPECT_EQ(udp_.bound_address().port, taken);
  EXPECT_TRUE(Accepts(first.port));
}

// "net.disable_incoming_ipv6" changed while running (in a namespace of the
// test's own, where every address is its loopback's): switched off, the IPv6
// listener comes on the peer port even when nothing else moved; switched on
// again, it closes and its port is free.
TEST_F(Binding, TheIpv6ListenerFollowsItsSetting) {
  PrivateNetwork isolated;
  if (!isolated.error().empty()) GTEST_SKIP() << "no network namespace: " << isolated.error();
  if (!nettest::ipv6_loopback_usable()) GTEST_SKIP() << "no IPv6 loopback";
  const SockAddr at = BindOnLoopback();
  ASSERT_EQ(session_.listener_v6(), nullptr);
  g_settings.net_disable_incoming_ipv6 = false;
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "unchanged otherwise");
    session_.BindListenPorts(force);
    NetworkLock lock;
    ASSERT_NE(session_.listener_v6(), nullptr);
    EXPECT_EQ(session_.listener_v6()->get_port(), at.port);
  }
  g_settings.net_disable_incoming_ipv6 = true;
  session_.BindListenPorts(false);
  EXPECT_EQ(session_.listener_v6(), nullptr);
  EXPECT_EQ(Listening(), at);
  SockAddr v6 = SockAddr::any();
  v6.port = at.port;
  int fd = -1;
  ASSERT_EQ(Socket::open_listener(v6, false, nullptr, &fd), 0) << "the IPv6 port is free";
  os_close_socket(fd, false);
  network_count_descriptor(-1);
}

// At shutdown the listeners close: the port is free again.
TEST_F(Binding, ClosingTheListenersFreesThePort) {
  SockAddr at = BindOnLoopback();
  session_.CloseListenPorts();
  EXPECT_EQ(session_.listener_v4(), nullptr);
  int fd = -1;
  ASSERT_EQ(Socket::open_listener(at, false, nullptr, &fd), 0);
  os_close_socket(fd, false);
  network_count_descriptor(-1);
}

namespace {

struct MapperCalls {
  std::vector<std::string> calls;
  int steps = 0;
  bool busy = false;
};
MapperCalls* g_mapper = nullptr;

class MappersScope {
 public:
  MappersScope() {
    g_mapper = &seen;
    PortMapperCalls c;
    c.upnp_map = [](uint32_t address, uint16_t port, bool) {
      g_mapper->calls.push_back("upnp " + std::to_string(address) + ":" + std::to_string(port));
    };
    c.natpmp_restart = [](uint32_t, uint16_t port) { g_mapper->calls.push_back("natpmp " + std::to_string(port)); };
    c.upnp_busy = [] { return g_mapper->busy; };
    c.stopping = [] { g_mapper->calls.push_back("stopping"); };
    c.second_step = [] { g_mapper->steps++; };
    TorrentSession::SetPortMappers(c);
  }
  ~MappersScope() {
    TorrentSession::SetPortMappers(PortMapperCalls());
    g_mapper = nullptr;
  }
  MapperCalls seen;
};

}  // namespace

// "upnp" switched on maps at once through both mappers; while it stays on,
// UPnP maps again after 1200 steps or when the local address changes. At
// shutdown the mappings go, once.
TEST(PortMapping, MappingFollowsTheSwitchTheAddressAndTheRefreshInterval) {
  PortSettings settings;
  g_settings.bind_port = 41000;
  MappersScope mappers;
  UDPSocketManager udp;
  TorrentSession session(&udp);
  session.GetSettings().upnp = false;
  session.GetSettings().local_address_override = 0x0A000002;
  session.UpdatePortMapping();
  EXPECT_TRUE(mappers.seen.calls.empty());

  session.GetSettings().upnp = true;
  session.UpdatePortMapping();
  std::vector<std::string> expect = {"upnp 167772162:41000", "natpmp 41000"};
  EXPECT_EQ(mappers.seen.calls, expect);
  for (int i = 0; i < 1199; i++) session.UpdatePortMapping();
  EXPECT_EQ(mappers.seen.calls, expect);
  session.UpdatePortMapping();
  expect.push_back("upnp 167772162:41000");
  EXPECT_EQ(mappers.seen.calls, expect);

  new_main_log_lines();
  session.GetSettings().local_address_override = 0x0A000003;
  session.UpdatePortMapping();
  expect.push_back("upnp 167772163:41000");
  EXPECT_EQ(mappers.seen.calls, expect);
  std::string log = new_main_log_lines();
  EXPECT_NE(log.find("Changing IP address from 10.0.0.2 to 10.0.0.3"), std::string::npos) << log;

  session.SetMappedPorts(0, 0, 41000, 41000);
  session.Shutdown();
  session.Shutdown();
  expect.push_back("stopping");
  expect.push_back("upnp 167772163:0");
  EXPECT_EQ(mappers.seen.calls, expect);
  EXPECT_TRUE(session.IsShuttingDown());
  EXPECT_EQ(session.GetShutdownState(), 0u);
  EXPECT_EQ(session.GetExternalPort(true), 41000);
  EXPECT_EQ(session.GetExternalPort(false), 41000);
}

// What the mappers report is what the device announces (NAT-PMP's ports
// before UPnP's, a public external address only). Switching off removes
// both mappers' mappings; their steps go on while off and while stopping,
// which carry the removals, and the shutdown waits while UPnP is busy.
TEST(PortMapping, ReportedPortsAreAnnouncedAndMappingsGoWhenSwitchedOffOrStopping) {
  PortSettings settings;
  g_settings.bind_port = 41000;
  MappersScope mappers;
  UDPSocketManager udp;
  TorrentSession session(&udp);
  session.GetSettings().local_address_override = 0x0A000002;
  session.UpdatePortMapping();
  EXPECT_EQ(mappers.seen.calls, (std::vector<std::string>{"upnp 167772162:41000", "natpmp 41000"}));

  session.SetMappedPorts(0, 0, 40000, 40001);
  EXPECT_EQ(session.GetExternalPort(true), 40000);
  EXPECT_EQ(session.GetExternalPort(false), 40001);
  session.SetMappedPorts(50000, 50001, 40000, 40001);
  EXPECT_EQ(session.GetExternalPort(true), 50000);
  EXPECT_EQ(session.GetExternalPort(false), 50001);
  session.SetExternalAddress(0x0A000009);  // a LAN address is not an external one
  EXPECT_EQ(session.GetExternalAddress(), 0u);
  session.SetExternalAddress(0xCB007107);
  EXPECT_EQ(session.GetExternalAddress(), 0xCB007107u);

  mappers.seen.calls.clear();
  session.GetSettings().upnp = false;
  session.UpdatePortMapping();
  EXPECT_EQ(mappers.seen.calls, (std::vector<std::string>{"natpmp 0", "upnp 167772162:0"}));
  session.SetMappedPorts(0, 0, 0, 0);
  int steps = mappers.seen.steps;
  session.UpdatePortMapping();
  EXPECT_EQ(mappers.seen.steps, steps + 1);

  mappers.seen.calls.clear();
  mappers.seen.busy = true;
  EXPECT_EQ(session.GetShutdownState(), 8u);
  session.UpdatePortMapping();
  EXPECT_EQ(mappers.seen.steps, steps + 2);
  mappers.seen.busy = false;
  EXPECT_EQ(session.GetShutdownState(), 0u);
  EXPECT_EQ(mappers.seen.calls, (std::vector<std::string>{"stopping"}));
}

// Each second the global channel takes the user's limits, and each minute
// every connection past its handshake gets its average: the bytes of its
// first two minutes alone, then a third of the new minute and two thirds of
// the old average.
using SessionTick = TorrentTest;

TEST_F(SessionTick, LimitsEverySecondAndConnectionRatesEveryMinute) {
  create_global_bandwidth_channels();
  int32_t ul = g_settings.max_ul_rate, dl = g_settings.max_dl_rate;
  g_settings.max_ul_rate = 50;
  g_settings.max_dl_rate = 0;
  FakeEntry entry = MakeEntry(Bytes(40000, 1), 16384);
  TorrentFile* t = Make(entry);
  ScriptedPeer done(t, nullptr, 0, 1), waiting(t, nullptr, 0, 2);
  TorrentSession* session = TorrentSession::Instance();
  {
    NetworkLock lock;
    done.Attach();
    t->AddPeer(&waiting);  // its handshake is not done
    done.last_activity = waiting.last_activity = seconds_clock();
    waiting.minute_bytes = 600;
    session->Tick(true, 1000);
  }
  EXPECT_EQ(global_bandwidth_channels().global->send_limit, 50 * 1024);
  EXPECT_EQ(global_bandwidth_channels().global->receive_limit, 0);
  const int64_t minutes[] = {6000, 3000, 12000};
  const float averages[] = {100, 50, 200.0f / 3 + 50 * 2.0f / 3};
  for (int m = 0; m < 3; m++) {
    NetworkLock lock;
    done.minute_bytes = minutes[m];
    for (int s = m == 0 ? 1 : 0; s < 60; s++) session->Tick(true, 1000);
    EXPECT_FLOAT_EQ(done.minute_average, averages[m]) << "minute " << m + 1;
    EXPECT_EQ(done.minute_bytes, 0);
  }
  EXPECT_EQ(waiting.minute_bytes, 600);
  EXPECT_EQ(waiting.minute_average, 0);
  {
    NetworkLock lock;
    t->RemovePeerAt(waiting.torrent_index);
    t->RemovePeerAt(done.torrent_index);
  }
  g_settings.max_ul_rate = ul;
  g_settings.max_dl_rate = dl;
}
