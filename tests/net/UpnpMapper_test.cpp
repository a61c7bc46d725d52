// The UPnP mapper against a fake router written here (SSDP answers, a
// description server and a SOAP server), in network namespaces the tool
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
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Clock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "tests/common/log_capture.h"
#include "tests/net/net_support.h"

extern char** environ;

namespace {

constexpr uint32_t kDevice = 0x0A4D0002;  // 10.77.0.2
constexpr uint32_t kRouter = 0x0A4D0001;  // 10.77.0.1
constexpr uint16_t kHttpPort = 5000;
constexpr char kOtherClient[] = "10.77.0.9";

std::string tag(const std::string& text, const std::string& name) {
  size_t at = text.find("<" + name + ">");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  return text.substr(at, text.find('<', at) - at);
}

struct RouterMapping {
  std::string client;
  int external, internal;
  std::string protocol;
};

struct RouterConfig {
  std::string location;  // default: the router's own description
  bool answer_search = true;
  bool ppp_only = false;
  std::string control_url = "/ctl/IPConn";
  std::string description_reply;  // when set, sent as it stands, and the
                                  // connection is held open
  bool bare_first_listing = false;  // the first listing answer has no SOAP body
  bool bare_first_add = false;      // nor the first add answer
  std::vector<RouterMapping> mappings;
};

// The router: a thread in the router's namespace serving SSDP on the group
// and HTTP on 10.77.0.1:5000, one connection at a time.
class FakeRouter {
 public:
  explicit FakeRouter(RouterConfig config) : config_(std::move(config)) {
    mappings_ = config_.mappings;
    thread_ = std::thread([this] { Run(); });
    while (!ready_.load()) usleep(1000);
  }
  ~FakeRouter() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return ok_; }
  // "Action[ protocol port]" of each SOAP request, and the service types.
  std::vector<std::string> actions() {
    std::lock_guard<std::mutex> l(mutex_);
    return actions_;
  }
  std::vector<std::string> services() {
    std::lock_guard<std::mutex> l(mutex_);
    return services_;
  }
  std::vector<RouterMapping> mappings() {
    std::lock_guard<std::mutex> l(mutex_);
    return mappings_;
  }
  int connections() const { return connections_.load(); }
  int searches() const { return searches_.load(); }
  // From now on connections are taken and never answered.
  void GoSilent() { silent_ = true; }

 private:
  void Run() {
    const char* ns = getenv("QV_NETNS_ROUTER_FD");
    ok_ = ns && setns(atoi(ns), CLONE_NEWNET) == 0;
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(udp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(1900);
    ok_ = ok_ && bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ip_mreq group = {};
    group.imr_multiaddr.s_addr = htonl(0xEFFFFFFA);
    group.imr_interface.s_addr = htonl(kRouter);
    ok_ = ok_ && setsockopt(udp, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    a.sin_port = htons(kHttpPort);
    a.sin_addr.s_addr = htonl(kRouter);
    ok_ = ok_ && bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(tcp, 8) == 0;
    ready_ = true;
    std::vector<int> held;
    while (!stop_.load()) {
      pollfd p[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) Search(udp);
      if (p[1].revents & POLLIN) {
        int c = accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        connections_++;
        if (silent_.load()) {
          held.push_back(c);
          continue;
        }
        if (Serve(c))
          held.push_back(c);
        else
          close(c);
      }
    }
    for (int c : held) close(c);
    close(udp);
    close(tcp);
  }

  void Search(int udp) {
    char b[2048];
    sockaddr_in from = {};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(udp, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0 || std::string(b, static_cast<size_t>(n)).rfind("M-SEARCH", 0) != 0) return;
    searches_++;
    if (!config_.answer_search) return;
    std::string location =
        config_.location.empty() ? "http://10.77.0.1:" + std::to_string(kHttpPort) + "/rootDesc.xml" : config_.location;
    std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\nLOCATION: " +
                         location + "\r\n\r\n";
    sendto(udp, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
  }

  // Reads one request (headers and body) within two seconds.
  static std::string ReadRequest(int c) {
    std::string in;
    uint64_t start = get_milliseconds();
    for (;;) {
      size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = static_cast<size_t>(atoi(tag_value(in, "CONTENT-LENGTH").c_str()));
        if (in.size() >= end + 4 + length) return in;
      }
      pollfd p = {c, POLLIN, 0};
      if (get_milliseconds() - start > 2000 || poll(&p, 1, 100) < 0) return in;
      if (!(p.revents & POLLIN)) continue;
      char b[4096];
      ssize_t n = read(c, b, sizeof b);
      if (n <= 0) return in;
      in.append(b, static_cast<size_t>(n));
    }
  }
  static std::string tag_value(const std::string& headers, const std::string& name) {
    size_t at = headers.find(name + ": ");
    return at == std::string::npos ? "" : headers.substr(at + name.size() + 2, headers.find('\r', at) - at - name.size() - 2);
  }
  static void Reply(int c, int status, const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error") +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nContent-Type: text/xml\r\n\r\n" + body;
    (void)!write(c, out.data(), out.size());
  }
  static std::string Envelope(const std::string& inner) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>";
  }
  static std::string Fault(int code) {
    return Envelope("<s:Fault><detail><UPnPError><errorCode>" + std::to_string(code) +
                    "</errorCode></UPnPError></detail></s:Fault>");
  }

  // Answers one request; true when the connection is to stay open.
  bool Serve(int c) {
    std::string request = ReadRequest(c);
    if (request.rfind("GET ", 0) == 0) {
      if (!config_.description_reply.empty()) {
        (void)!write(c, config_.description_reply.data(), config_.description_reply.size());
        return true;
      }
      const char* type = config_.ppp_only ? "WANPPPConnection" : "WANIPConnection";
      Reply(c, 200,
            "<?xml version=\"1.0\"?><root><device><friendlyName>Fake Router</friendlyName>"
            "<manufacturer>Tests</manufacturer><serviceList><service><serviceType>"
            "urn:schemas-upnp-org:service:" + std::string(type) + ":1</serviceType><controlURL>" +
                config_.control_url + "</controlURL></service></serviceList></device></root>");
      return false;
    }
    std::string soap_action = tag_value(request, "SOAPACTION");
    size_t hash = soap_action.find('#');
    if (hash == std::string::npos) {
      Reply(c, 500, "");
      return false;
    }
    std::string service = soap_action.substr(1, hash - 1);
    std::string action = soap_action.substr(hash + 1, soap_action.size() - hash - 2);
    std::string protocol = tag(request, "NewProtocol");
    int external = atoi(tag(request, "NewExternalPort").c_str());
    std::lock_guard<std::mutex> l(mutex_);
    services_.push_back(service);
    actions_.push_back(action + (protocol.empty() ? "" : " " + protocol + " " + std::to_string(external)));
    Reply(c, Answer(request, action, protocol, external), answer_);
    return false;
  }

  // The status of a SOAP action's answer, its body in answer_.
  int Answer(const std::string& request, const std::string& action, const std::string& protocol, int external) {
    answer_.clear();
    if (action == "GetGenericPortMappingEntry") {
      if (config_.bare_first_listing) {
        config_.bare_first_listing = false;
        answer_ = "<html>not now</html>";
        return 200;
      }
      size_t index = static_cast<size_t>(atoi(tag(request, "NewPortMappingIndex").c_str()));
      if (index >= mappings_.size()) return answer_ = Fault(713), 500;
      const RouterMapping& m = mappings_[index];
      answer_ = Envelope("<u:GetGenericPortMappingEntryResponse><NewRemoteHost></NewRemoteHost><NewExternalPort>" +
                         std::to_string(m.external) + "</NewExternalPort><NewProtocol>" + m.protocol +
                         "</NewProtocol><NewInternalPort>" + std::to_string(m.internal) +
                         "</NewInternalPort><NewInternalClient>" + m.client +
                         "</NewInternalClient></u:GetGenericPortMappingEntryResponse>");
      return 200;
    }
    if (action == "AddPortMapping") {
      if (config_.bare_first_add) {
        config_.bare_first_add = false;
        return 200;
      }
      std::string client = tag(request, "NewInternalClient");
      for (const RouterMapping& m : mappings_)
        if (m.external == external && m.protocol == protocol && m.client != client) return answer_ = Fault(718), 500;
      mappings_.push_back({client, external, atoi(tag(request, "NewInternalPort").c_str()), protocol});
      answer_ = Envelope("<u:AddPortMappingResponse/>");
      return 200;
    }
    if (action == "DeletePortMapping") {
      for (size_t i = 0; i < mappings_.size(); i++)
        if (mappings_[i].external == external && mappings_[i].protocol == protocol) {
          mappings_.erase(mappings_.begin() + static_cast<std::ptrdiff_t>(i));
          answer_ = Envelope("<u:DeletePortMappingResponse/>");
          return 200;
        }
      return answer_ = Fault(714), 500;
    }
    if (action == "GetExternalIPAddress") {
      answer_ = Envelope("<u:GetExternalIPAddressResponse><NewExternalIPAddress>203.0.113.9"
                         "</NewExternalIPAddress></u:GetExternalIPAddressResponse>");
      return 200;
    }
    return answer_ = Fault(401), 500;
  }

  RouterConfig config_;
  std::thread thread_;
  std::atomic<bool> ready_{false}, stop_{false}, silent_{false};
  bool ok_ = false;
  std::mutex mutex_;
  std::vector<std::string> actions_, services_;
  std::vector<RouterMapping> mappings_;
  std::string answer_;
  std::atomic<int> connections_{0}, searches_{0};
};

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
  nettest::run_until(
      [&] { return get_milliseconds() - start >= 100 && (router_silent || !mapper.exchanging()); }, 5000);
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
  const char* dir = getenv("QV_TEST_BINARY_DIR");
  std::string runner = std::string(dir ? dir : QV_TEST_BINARY_DIR) + "/tests/netns_run";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  std::vector<std::string> all = {runner, "--veth", self, "--gtest_filter=UpnpRouter.*",
                                  "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, runner.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no network namespace with a veth pair could be made here (it needs root and "
                    "network namespaces); the fake-router cases did not run";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the fake-router cases failed inside the namespaces (see above)";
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
      {"a taken candidate moves on to the next port", taken, false,
       {"GetGenericPortMappingEntry", "GetGenericPortMappingEntry", "GetGenericPortMappingEntry",
        "AddPortMapping TCP 4001", "AddPortMapping UDP 4000", "GetExternalIPAddress"},
       4001, 4000},
      {"an existing mapping is reused without an add", existing, false,
       {"GetGenericPortMappingEntry", "GetGenericPortMappingEntry", "GetGenericPortMappingEntry",
        "AddPortMapping UDP 4001", "GetExternalIPAddress"},
       4100, 4001},
      {"TCP only", RouterConfig(), true, {"GetGenericPortMappingEntry", "AddPortMapping TCP 4000", "GetExternalIPAddress"},
       4000, 0},
      {"a reply without a SOAP body ends the listing and makes the add retry after a delete", bare, false,
       {"GetGenericPortMappingEntry", "AddPortMapping TCP 4000", "DeletePortMapping TCP 4000",
        "AddPortMapping TCP 4000", "AddPortMapping UDP 4000", "GetExternalIPAddress"},
       4000, 4000},
      {"only the WAN PPP service", ppp, false,
       {"GetGenericPortMappingEntry", "AddPortMapping TCP 4000", "AddPortMapping UDP 4000", "GetExternalIPAddress"},
       4000, 4000},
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
    EXPECT_EQ(setting("upnp_cached_host"), row.config.location.empty() ? "http://10.77.0.1:5000/rootDesc.xml" : row.config.location);
    const char* service = row.config.ppp_only ? "urn:schemas-upnp-org:service:WANPPPConnection:1"
                                              : "urn:schemas-upnp-org:service:WANIPConnection:1";
    for (const std::string& s : router.services()) EXPECT_EQ(s, service);

    // Removal: the mappings this device made go; the others stay.
    start(mapper, 0, row.tcp_only);
    EXPECT_TRUE(settle(mapper, 5));
    for (const RouterMapping& m : router.mappings()) EXPECT_EQ(m.client, kOtherClient) << m.protocol << " " << m.external;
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
  EXPECT_EQ(router.actions(), (Actions{"GetGenericPortMappingEntry", "AddPortMapping TCP 4001", "GetExternalIPAddress"}));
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
