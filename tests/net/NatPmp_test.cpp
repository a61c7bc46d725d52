// NAT-PMP: the reply reader over a table of replies, and the mapper's cycle
// against a fake gateway on loopback (the local address and the gateway
// injected, time moved by calling the step).
#include "net/NatPmp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/common/log_capture.h"
#include "tests/net/net_support.h"

namespace {

// The reply reader's table: addresses as its log lines show them.
constexpr uint32_t kTableGateway = 0x7F330001;  // 127.51.0.1
constexpr uint32_t kTableLocal = 0x7F330002;    // 127.51.0.2
// The cycle's fake gateway listens on a real port. Each test runs in its
// own process and CTest runs them side by side: a subnet of 127/8 per
// process keeps one test's gateway from taking another's requests.
uint32_t process_subnet() { return 0x7F000000u | (static_cast<uint32_t>(getpid()) % 0xFFFEu + 1) << 8; }
const uint32_t kGateway = process_subnet() | 1;  // 127.x.y.1
const uint32_t kLocal = process_subnet() | 2;    // 127.x.y.2

// Builds an 8-byte header: a zero version byte, the op, the result code big-endian, then four
// fixed bytes, followed by the given tail.
std::vector<uint8_t> reply(uint8_t op, uint16_t code, std::vector<uint8_t> tail) {
  std::vector<uint8_t> r = {0, op, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), 0, 0, 1, 0};
  r.insert(r.end(), tail.begin(), tail.end());
  return r;
}
// A mapping reply: internal port, external port, lifetime.
std::vector<uint8_t> mapping(uint8_t op, uint16_t internal, uint16_t external, uint32_t lifetime) {
  // The tail is 8 bytes: both ports and the lifetime big-endian, so 4000 becomes 0x0F, 0xA0. With
  // the header, a full mapping reply is 16 bytes.
  return reply(
      op, 0,
      {static_cast<uint8_t>(internal >> 8), static_cast<uint8_t>(internal), static_cast<uint8_t>(external >> 8),
       static_cast<uint8_t>(external), static_cast<uint8_t>(lifetime >> 24), static_cast<uint8_t>(lifetime >> 16),
       static_cast<uint8_t>(lifetime >> 8), static_cast<uint8_t>(lifetime)});
}

TEST(NatPmpReply, EachReplyIsReadAsTheProtocolSays) {
  const std::vector<uint8_t> kZeros(8, 0);
  const SockAddr gateway = SockAddr::from_ip4(kTableGateway, kNatPmpPort);
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
    SockAddr from;
    bool read;
    NatPmpResults after;  // from tcp 1, udp 2, no address
    const char* line;     // logged (null: no line at all)
  };
  // The ports 1 and 2 are not 0, so a row that wrongly clears or sets a port shows up as a
  // difference.
  const NatPmpResults start = {0, 1, 2};
  // The ops follow the row names: 128 asks for the address, 129 is UDP and 130 is TCP. Rows of a
  // wrong length return true but change nothing and log nothing. Replies from another address or
  // port return false.
  const std::vector<Row> rows = {
      {"code 1", reply(130, 1, kZeros), gateway, true, start, "NAT-PMP: error: Unsupported Version"},
      {"code 2", reply(130, 2, kZeros), gateway, true, start,
       "NAT-PMP: error: Not Authorized/Refused (e.g. box supports mapping, but user has turned feature off)"},
      {"code 3", reply(130, 3, kZeros), gateway, true, start,
       "NAT-PMP: error: Network Failure (e.g. NAT box itself has not obtained a DHCP lease)"},
      {"code 4", reply(130, 4, kZeros), gateway, true, start,
       "NAT-PMP: error: Out of resources (NAT box cannot create any more mappings at this time)"},
      {"code 5", reply(130, 5, kZeros), gateway, true, start, "NAT-PMP: error: Unsupported opcode"},
      {"code 6", reply(130, 6, kZeros), gateway, true, start,
       "NAT-PMP: error: Unknown result code (NAT-PMP protocol violation?)"},
      {"TCP mapping",
       mapping(130, 4000, 40000, 3600),
       gateway,
       true,
       {0, 40000, 2},
       "NAT-PMP: Mapped TCP port 40000 -> 127.51.0.2:4000"},
      {"UDP mapping",
       mapping(129, 4000, 40001, 3600),
       gateway,
       true,
       {0, 1, 40001},
       "NAT-PMP: Mapped UDP port 40001 -> 127.51.0.2:4000"},
      {"mapping of 12 bytes", reply(130, 0, {0x0F, 0xA0, 0x9C, 0x40}), gateway, true, start, nullptr},
      {"lifetime 0", mapping(130, 4000, 40002, 0), gateway, true, {0, 40002, 2}, nullptr},
      {"address of 12 bytes",
       reply(128, 0, {203, 0, 113, 7}),
       gateway,
       true,
       {0xCB007107, 1, 2},
       "NAT-PMP: Got external IP: 203.0.113.7"},
      {"address of 16 bytes",
       reply(128, 0, {203, 0, 113, 8, 0, 0, 0, 0}),
       gateway,
       true,
       {0xCB007108, 1, 2},
       "NAT-PMP: Got external IP: 203.0.113.8"},
      {"address of 13 bytes", reply(128, 0, {203, 0, 113, 9, 0}), gateway, true, start, nullptr},
      {"opcode without its top bit", reply(2, 0, {0, 0, 0, 0, 0, 0, 0, 0}), gateway, true, start,
       "NAT-PMP: error: Invalid response op"},
      {"unknown opcode", reply(131, 0, {0, 0, 0, 0, 0, 0, 0, 0}), gateway, true, start,
       "NAT-PMP: error: Unknown response op"},
      {"8 bytes", reply(130, 0, {}), gateway, true, start, nullptr},
      {"another address", mapping(130, 4000, 40003, 3600), SockAddr::from_ip4(kTableGateway + 7, kNatPmpPort), false,
       start, nullptr},
      {"another port", mapping(130, 4000, 40003, 3600), SockAddr::from_ip4(kTableGateway, 5350), false, start, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LogCapture log;
    // Each row starts from the same results, so one row's changes cannot leak into the next.
    NatPmpResults results = start;
    bool seen = false;
    EXPECT_EQ(
        natpmp_read_reply(row.bytes.data(), row.bytes.size(), row.from, kTableGateway, kTableLocal, &results, &seen),
        row.read);
    EXPECT_EQ(results.external_ip, row.after.external_ip);
    EXPECT_EQ(results.tcp_port, row.after.tcp_port);
    EXPECT_EQ(results.udp_port, row.after.udp_port);
    // seen is expected to be set exactly when the row sets an external address.
    EXPECT_EQ(seen, row.after.external_ip != 0);
    // A row with a line must log it exactly once. A row without one must log nothing mentioning
    // NAT-PMP.
    if (row.line)
      EXPECT_EQ(log.Count(row.line), 1) << log.Text();
    else
      EXPECT_EQ(log.Count("NAT-PMP"), 0) << log.Text();
  }
}

// A gateway on loopback that records the requests and answers when told.
class FakeGateway {
 public:
  FakeGateway() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kNatPmpPort);
    a.sin_addr.s_addr = htonl(kGateway);
    // The bind can fail, for example while the port is taken, so each cycle test asserts ok()
    // before anything else.
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~FakeGateway() { close(fd_); }
  bool ok() const { return ok_; }

  // The requests that came since the last call, as "op port lifetime"
  // ("address" for the external-address request).
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    pollfd p = {fd_, POLLIN, 0};
    // Each wait lasts up to 50 ms and the loop keeps reading until one runs dry, so every request
    // already sent is collected. The sender is kept so that Answer reaches the mapper's socket.
    while (poll(&p, 1, 50) > 0) {
      uint8_t b[64];
      sockaddr_in from = {};
      socklen_t length = sizeof from;
      ssize_t n = recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) break;
      client_ = from;
      // A 2-byte request asks for the address. A 12-byte one is a mapping: byte 1 equal to 2 means
      // TCP, bytes 4-5 hold the port and bytes 8-11 the lifetime. Requests of any other length are
      // dropped.
      if (n == 2) {
        out.push_back("address");
      } else if (n == 12) {
        out.push_back(std::string(b[1] == 2 ? "TCP " : "UDP ") + std::to_string(b[4] << 8 | b[5]) + " " +
                      std::to_string(b[8] << 24 | b[9] << 16 | b[10] << 8 | b[11]));
      }
    }
    return out;
  }
  void Answer(const std::vector<uint8_t>& bytes) {
    // Replies go to the last sender seen, so Requests must have run first. Before that, client_ is
    // still all zeros.
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&client_), sizeof client_);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  sockaddr_in client_ = {};
};

// The callbacks set below capture nothing and reach the test's state through these globals, which
// SetUp resets.
NatPmpResults g_reported;
int g_reports = 0;
bool g_fail_tcp = false;

class NatPmpCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    network_init();
    g_reported = {};
    g_reports = 0;
    g_fail_tcp = false;
    // The argument is ignored: the mapper always sees kLocal as this host and kGateway as the
    // gateway.
    mapper_.set_address_source([](uint32_t) { return NatPmpMapper::Addresses{kLocal, kGateway}; });
    mapper_.set_report([](const NatPmpResults& r, bool) {
      g_reported = r;
      g_reports++;
    });
    mapper_.set_sender([](int fd, const void* bytes, size_t length, const sockaddr* to, uint32_t to_length) {
      // While g_fail_tcp is set, only 12-byte requests whose byte 1 is 2, the TCP mappings, fail
      // with -1. Everything else is really sent.
      if (g_fail_tcp && length == 12 && static_cast<const uint8_t*>(bytes)[1] == 2) return int64_t{-1};
      return os_sendto(fd, bytes, length, to, to_length);
    });
  }
  // Each mapper_.Tick call is one second of the mapper's time, run under the network lock.
  void Tick(int seconds = 1) {
    NetworkLock lock;
    for (int i = 0; i < seconds; i++) mapper_.Tick();
  }
  using Requests = std::vector<std::string>;

  FakeGateway gateway_;
  NatPmpMapper mapper_;
};

TEST_F(NatPmpCycle, MapsRefreshesMovesToANewPortAndSwitchesOff) {
  ASSERT_TRUE(gateway_.ok());
  LogCapture log;
  mapper_.SetMapping(0, 4000);
  Tick();
  // The first second only removes (lifetime 0). The mappings with lifetime 3600 and the address
  // request come one tick later.
  EXPECT_EQ(gateway_.Requests(), (Requests{"TCP 4000 0", "UDP 4000 0"}));
  Tick();
  EXPECT_EQ(gateway_.Requests(), (Requests{"TCP 4000 3600", "UDP 4000 3600", "address"}));
  EXPECT_TRUE(mapper_.busy());
  gateway_.Answer(mapping(130, 4000, 40000, 3600));
  gateway_.Answer(mapping(129, 4000, 40001, 3600));
  gateway_.Answer(reply(128, 0, {203, 0, 113, 7}));
  // Replies arrive through the network loop, so this waits for the report to carry both the
  // address and the UDP port.
  ASSERT_TRUE(nettest::run_until([] { return g_reported.external_ip != 0 && g_reported.udp_port; }));
  EXPECT_EQ(g_reported.tcp_port, 40000);
  EXPECT_EQ(g_reported.udp_port, 40001);
  EXPECT_EQ(g_reported.external_ip, 0xCB007107u);
  // Listens ten seconds, then closes the socket until the refresh.
  Tick(10);
  EXPECT_TRUE(mapper_.socket_open());
  Tick();
  EXPECT_FALSE(mapper_.socket_open());
  EXPECT_FALSE(mapper_.busy());
  // These 2509 silent seconds, plus the one that follows, show exactly when the refresh falls
  // after the socket closed.
  Tick(2509);
  EXPECT_TRUE(gateway_.Requests().empty());
  Tick();
  EXPECT_EQ(gateway_.Requests(), (Requests{"TCP 4000 3600", "UDP 4000 3600", "address"}));
  EXPECT_EQ(log.Count("Unable to map port"), 0);

  // A new port takes down the old port's mappings, then maps the new one.
  mapper_.SetMapping(0, 5000);
  Tick();
  // Changing the port first removes the old port's mappings and reports both ports as 0 before
  // anything new is mapped.
  EXPECT_EQ(gateway_.Requests(), (Requests{"TCP 4000 0", "UDP 4000 0"}));
  EXPECT_EQ(g_reported.tcp_port, 0);
  EXPECT_EQ(g_reported.udp_port, 0);
  Tick();
  EXPECT_EQ(gateway_.Requests(), (Requests{"TCP 5000 3600", "UDP 5000 3600", "address"}));

  // Off: one removal of every mapping, then nothing.
  mapper_.SetMapping(0, 0);
  // busy turns true as soon as the mapping is switched off, before any tick.
  EXPECT_TRUE(mapper_.busy());
  Tick();
  EXPECT_EQ(gateway_.Requests(), (Requests{"TCP 0 0", "UDP 0 0"}));
  // 3000 seconds is longer than the refresh gap seen above, so no request at all means nothing is
  // scheduled any more.
  Tick(3000);
  EXPECT_TRUE(gateway_.Requests().empty());
  EXPECT_FALSE(mapper_.busy());
  EXPECT_FALSE(mapper_.socket_open());
}

TEST_F(NatPmpCycle, NoUdpRequestFollowsAFailedTcpOneAndSilenceIsReportedOnce) {
  ASSERT_TRUE(gateway_.ok());
  LogCapture log;
  g_fail_tcp = true;
  mapper_.SetMapping(0, 4000);
  Tick(2);
  // The failed TCP send leaves no UDP request that round, but the address is still asked for.
  EXPECT_EQ(gateway_.Requests(), (Requests{"address"}));
  g_fail_tcp = false;
  Tick(10);
  // Ten seconds without an answer log nothing. The next second logs the failure once.
  EXPECT_EQ(log.Count("NAT-PMP: Unable to map port with NAT-PMP."), 0);
  Tick();
  EXPECT_EQ(log.Count("NAT-PMP: Unable to map port with NAT-PMP."), 1);
  // The refresh goes on; the gateway stays silent; no second line.
  Tick(2510);
  EXPECT_EQ(gateway_.Requests(), (Requests{"TCP 4000 3600", "UDP 4000 3600", "address"}));
  // A second silent round past the same wait still leaves the count at one.
  Tick(11);
  EXPECT_EQ(log.Count("NAT-PMP: Unable to map port with NAT-PMP."), 1);
}

TEST_F(NatPmpCycle, NothingIsSentWhenThisHostIsTheGateway) {
  ASSERT_TRUE(gateway_.ok());
  // Here the local address equals the gateway's, and three seconds must pass without a single
  // request.
  mapper_.set_address_source([](uint32_t) { return NatPmpMapper::Addresses{kGateway + 5, kGateway + 5}; });
  mapper_.SetMapping(0, 4000);
  Tick(3);
  EXPECT_TRUE(gateway_.Requests().empty());
}

}  // namespace
