// The UPnP mapper against a fake router (tests/common/fake_router.h: SSDP
// answers, a description server and a SOAP server), in network namespaces the tool
// tests/tools/netns_run makes: the device at 10.77.0.2 on one end of a veth
// pair, the router at 10.77.0.1 on the other, in a namespace of its own that
// the router's thread enters. The namespace cases run in a second run of
// this binary inside the namespaces; here they are disabled, and one test
// starts that run (or skips, with the reason, where none can be made). Time
// is moved by calling the mapper's step; the network loop turns on the
// test's thread between steps.
#include "net/UpnpMapper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Clock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "tests/common/fake_router.h"
#include "tests/common/log_capture.h"
#include "tests/common/netns.h"
#include "tests/net/net_support.h"

using namespace fakerouter;

namespace {

// A listener of the test on the device's own address: a URL that names it
// must never be followed.
class Bystander {
 public:
  Bystander() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kDevice);
    socklen_t length = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~Bystander() { close(fd_); }
  std::string url(const std::string& path) const { return "http://10.77.0.2:" + std::to_string(port_) + path; }
  bool contacted() const {
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// One second of the mapper: its step, then the loop turns at least 100 ms
// and, unless the router is silent, until no exchange is under way.
void second(UpnpMapper& mapper, bool router_silent = false) {
  {
    NetworkLock lock;
    mapper.Tick();
  }
  uint64_t start = get_milliseconds();
  nettest::run_until([&] { return get_milliseconds() - start >= 100 && (router_silent || !mapper.exchanging()); },
                     5000);
}
// Seconds until the attempt ends; false when it still runs after `limit`.
bool settle(UpnpMapper& mapper, int limit = 30) {
  for (int i = 0; i < limit; i++) {
    second(mapper);
    NetworkLock lock;
    if (!mapper.attempt_busy()) return true;
  }
  return false;
}
void start(UpnpMapper& mapper, uint16_t port, bool tcp_only = false) {
  NetworkLock lock;
  mapper.Init(kDevice, port, tcp_only);
}

uint16_t g_tcp = 0, g_udp = 0;
uint32_t g_external = 0;

class UpnpRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    network_init();
    Settings::FillTables(nullptr);
    g_tcp = g_udp = 0;
    g_external = 0;
    mapper_.set_report([](uint16_t tcp, uint16_t udp, uint32_t ip) {
      g_tcp = tcp;
      g_udp = udp;
      g_external = ip;
    });
  }
  using Actions = std::vector<std::string>;

  UpnpMapper mapper_;
};

std::string setting(const char* name) {
  char* text = Settings::GetText(Settings::FindByName(name), false, true);
  std::string out = text ? text : "";
  free(text);
  return out;
}

TEST(UpnpMapper, AgainstAFakeRouterInNetworkNamespaces) {
  int code = rerun_in_namespace({"--veth"}, "UpnpRouter.*");
  if (code == 77)
    GTEST_SKIP() << "no network namespace with a veth pair could be made here (it needs root and "
                    "network namespaces); the fake-router cases did not run";
  EXPECT_EQ(code, 0) << "the fake-router cases failed inside the namespaces (see above)";
}

TEST_F(UpnpRouter, DISABLED_MapsAsTheRouterAllowsThenRemovesItsMappings) {
  struct Row {
    const char* what;
    RouterConfig config;
    bool tcp_only;
    Actions actions;
    uint16_t tcp, udp;
  };
  RouterConfig taken;
  taken.mappings = {{kOtherClient, 4000, 4000, "TCP"}, {kOtherClient, 4001, 4001, "UDP"}};
  RouterConfig existing;
  existing.mappings = {{kOtherClient, 4000, 4000, "UDP"}, {"10.77.0.2", 4100, 4000, "TCP"}};
  RouterConfig bare;
  bare.bare_first_listing = true;
  bare.bare_first_add = true;
  bare.mappings = {{kOtherClient, 4000, 4000, "TCP"}};
  RouterConfig ppp;
  ppp.ppp_only = true;
  ppp.control_url = "http://10.77.0.1:5000/ctl/PPPConn";
  const std::vector<Row> rows = {
      {"a taken candidate moves on to the next port",
       taken,
       false,
       {"GetGenericPortMappingEntry", "GetGenericPortMappingEntry", "GetGenericPortMappingEntry",
        "AddPortMapping TCP 4001", "AddPortMapping UDP 4000", "GetExternalIPAddress"},
       4001,
       4000},
      {"an existing mapping is reused without an add",
       existing,
       false,
       {"GetGenericPortMappingEntry", "GetGenericPortMappingEntry", "GetGenericPortMappingEntry",
        "AddPortMapping UDP 4001", "GetExternalIPAddress"},
       4100,
       4001},
      {"TCP only",
       RouterConfig(),
       true,
       {"GetGenericPortMappingEntry", "AddPortMapping TCP 4000", "GetExternalIPAddress"},
       4000,
       0},
      {"a reply without a SOAP body ends the listing and makes the add retry after a delete",
       bare,
       false,
       {"GetGenericPortMappingEntry", "AddPortMapping TCP 4000", "DeletePortMapping TCP 4000",
        "AddPortMapping TCP 4000", "AddPortMapping UDP 4000", "GetExternalIPAddress"},
       4000,
       4000},
      {"only the WAN PPP service",
       ppp,
       false,
       {"GetGenericPortMappingEntry", "AddPortMapping TCP 4000", "AddPortMapping UDP 4000", "GetExternalIPAddress"},
       4000,
       4000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Settings::SetFromText(Settings::FindByName("upnp_cached_host"), "");
    FakeRouter router(row.config);
    ASSERT_TRUE(router.ok());
    LogCapture log;
    UpnpMapper mapper;
    mapper.set_report([](uint16_t tcp, uint16_t udp, uint32_t ip) {
      g_tcp = tcp;
      g_udp = udp;
      g_external = ip;
    });
    start(mapper, 4000, row.tcp_only);
    ASSERT_TRUE(settle(mapper, 20)) << log.Text();
    EXPECT_EQ(router.actions(), row.actions) << log.Text();
    EXPECT_EQ(mapper.tcp_port(), row.tcp);
    EXPECT_EQ(mapper.udp_port(), row.udp);
    EXPECT_EQ(g_tcp, row.tcp);
    EXPECT_EQ(g_external, 0xCB007109u);
    EXPECT_EQ(g_settings.upnp_external_tcp_port, row.tcp);
    EXPECT_EQ(g_settings.upnp_external_udp_port, row.udp);
    EXPECT_EQ(setting("upnp.external_ip"), "203.0.113.9");
    EXPECT_EQ(setting("upnp_cached_host"),
              row.config.location.empty() ? "http://10.77.0.1:5000/rootDesc.xml" : row.config.location);
    const char* service = row.config.ppp_only ? "urn:schemas-upnp-org:service:WANPPPConnection:1"
                                              : "urn:schemas-upnp-org:service:WANIPConnection:1";
    for (const std::string& s : router.services()) EXPECT_EQ(s, service);

    // Removal: the mappings this device made go; the others stay.
    start(mapper, 0, row.tcp_only);
    EXPECT_TRUE(settle(mapper, 5));
    for (const RouterMapping& m : router.mappings())
      EXPECT_EQ(m.client, kOtherClient) << m.protocol << " " << m.external;
    EXPECT_EQ(mapper.tcp_port(), 0);
    EXPECT_EQ(g_settings.upnp_external_tcp_port, 0);
  }
}

TEST_F(UpnpRouter, DISABLED_TheCachedRouterIsUsedAtTheNextStart) {
  Settings::SetFromText(Settings::FindByName("upnp_cached_host"), "");
  {
    FakeRouter router{RouterConfig()};
    ASSERT_TRUE(router.ok());
    start(mapper_, 4000);
    ASSERT_TRUE(settle(mapper_));
    EXPECT_EQ(mapper_.tcp_port(), 4000);
  }
  EXPECT_EQ(setting("upnp_cached_host"), "http://10.77.0.1:5000/rootDesc.xml");
  RouterConfig quiet;
  quiet.answer_search = false;
  FakeRouter router(quiet);
  ASSERT_TRUE(router.ok());
  UpnpMapper next;
  start(next, 4001, true);
  EXPECT_TRUE(settle(next, 10));
  EXPECT_EQ(next.tcp_port(), 4001);
  EXPECT_EQ(router.actions(),
            (Actions{"GetGenericPortMappingEntry", "AddPortMapping TCP 4001", "GetExternalIPAddress"}));
}

TEST_F(UpnpRouter, DISABLED_ThreeFailedPassesAreRetriedAndTheFourthGivesItsLine) {
  Settings::SetFromText(Settings::FindByName("upnp_cached_host"), "");
  RouterConfig quiet;
  quiet.answer_search = false;
  FakeRouter router(quiet);
  ASSERT_TRUE(router.ok());
  LogCapture log;
  start(mapper_, 4000);
  ASSERT_TRUE(settle(mapper_, 40));
  EXPECT_EQ(log.Count("UPnP: Could not map UPnP Port on this pass, retrying."), 3);
  EXPECT_EQ(log.Count("UPnP: Unable to map port 10.77.0.2:4000 with UPnP."), 1);
  EXPECT_EQ(router.searches(), 4);
}

// What comes from the network never makes the mapper contact anyone but the
// router that answered, nor buffer beyond the cap; the step goes on.
TEST_F(UpnpRouter, DISABLED_AHostileRouterIsNotFollowed) {
  Bystander bystander;
  struct Row {
    const char* what;
    RouterConfig config;
    const char* line;
    bool description_fetched;  // once a pass, and nothing more
  };
  auto with_location = [](const std::string& location) {
    RouterConfig c;
    c.location = location;
    return c;
  };
  RouterConfig elsewhere;
  elsewhere.control_url = bystander.url("/ctl");
  RouterConfig huge;
  huge.description_reply = "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n" + std::string(20000, '<');
  const std::vector<Row> rows = {
      {"a host name", with_location("http://router.lan:5000/rootDesc.xml"), "its host is not an IPv4 address", false},
      {"an address off the subnet", with_location("http://10.78.0.1:5000/rootDesc.xml"),
       "but that is not on the local network", false},
      {"an address other than its sender", with_location(bystander.url("/rootDesc.xml")),
       "it names another host than its sender 10.77.0.1", false},
      {"a 200-character host", with_location("http://" + std::string(200, '1') + "/"),
       "not an http URL with a host of at most 127 characters", false},
      {"a control URL pointing elsewhere", elsewhere, "not the router's own address", true},
      {"a Content-Length of 1 GiB", huge, "UPnP: Device error \"\"", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Settings::SetFromText(Settings::FindByName("upnp_cached_host"), "");
    FakeRouter router(row.config);
    ASSERT_TRUE(router.ok());
    LogCapture log;
    UpnpMapper mapper;
    start(mapper, 4000);
    for (int i = 0; i < 6; i++) second(mapper);
    EXPECT_GE(log.Count(row.line), 1) << log.Text();
    EXPECT_EQ(router.connections(), row.description_fetched ? router.searches() : 0);
    EXPECT_FALSE(bystander.contacted());
    EXPECT_TRUE(router.actions().empty());
    // The step went on: a second pass searched again.
    EXPECT_GE(router.searches(), 2);
    EXPECT_EQ(mapper.tcp_port(), 0);
  }
}

// A removal asked for while the mapping is under way is not lost: the
// procedure stops once its mapping is recorded and the removal takes down
// whatever was mapped.
TEST_F(UpnpRouter, DISABLED_ARemovalAskedForMidwayTakesDownWhatWasMapped) {
  Settings::SetFromText(Settings::FindByName("upnp_cached_host"), "");
  FakeRouter router{RouterConfig()};
  ASSERT_TRUE(router.ok());
  start(mapper_, 4000);
  {
    NetworkLock lock;
    mapper_.Tick();
  }
  ASSERT_TRUE(nettest::run_until([&] {
    for (const std::string& a : router.actions())
      if (a == "AddPortMapping TCP 4000") return true;
    return false;
  }));
  start(mapper_, 0);
  ASSERT_TRUE(settle(mapper_, 10));
  EXPECT_TRUE(router.mappings().empty()) << router.mappings().size();
  EXPECT_EQ(mapper_.tcp_port(), 0);
}

// A router that stops answering does not hold the shutdown: the removals
// give up after their own bound.
TEST_F(UpnpRouter, DISABLED_ASilentRouterDoesNotHoldTheShutdown) {
  Settings::SetFromText(Settings::FindByName("upnp_cached_host"), "");
  FakeRouter router{RouterConfig()};
  ASSERT_TRUE(router.ok());
  start(mapper_, 4000);
  ASSERT_TRUE(settle(mapper_));
  ASSERT_EQ(mapper_.tcp_port(), 4000);
  router.GoSilent();
  LogCapture log;
  {
    NetworkLock lock;
    mapper_.SetStopping();
    mapper_.StartWorker(kDevice, 0, false);
  }
  int seconds = 0;
  for (; seconds < 30; seconds++) {
    second(mapper_, true);
    NetworkLock lock;
    if (!mapper_.Busy()) break;
  }
  EXPECT_LE(seconds, UpnpMapper::kStopSeconds + 1);
  EXPECT_EQ(log.Count("UPnP: Gave up removing the mappings."), 1);
  EXPECT_FALSE(mapper_.exchanging());
}

}  // namespace
