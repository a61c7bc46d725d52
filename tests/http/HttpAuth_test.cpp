// Basic log-in against the stored web credential: administrator, guest and
// refusals, and the limit on failed log-ins per client that a guesser runs
// into even with the right password, one minute at a time, with a log line
// for its first failure and one that counts the rest; a client is an IPv4
// address or an IPv6 /64, and no flood of other addresses lifts its lock.
#include "http/HttpAuth.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/Clock.h"
#include "http/HttpConnection.h"
#include "http/LoginLimiter.h"
#include "http/WebSettings.h"
#include "net/network.h"
#include "runtime/settings.h"
#include "tests/runtime/settings_support.h"

namespace {

class HttpLogInTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    Settings::SetWebServices(http_settings_services());
    Settings::SetFromText(Settings::FindByName("webui.username"), "admin");
    ASSERT_TRUE(Settings::SetWebPassword("right"));
    LoginLimiter::Instance().Clear();
  }
  void TearDown() override {
    LoginLimiter::Instance().Clear();
    SettingsTest::TearDown();
  }

  static HttpRequest Login(const char* user, const char* password) {
    HttpRequest r;
    r.has_authorization = true;
    r.user = user;
    r.password = password;
    return r;
  }
  static int32_t Kind(const HttpRequest& r, const SockAddr& from) {
    NetworkLock lock;
    return http_check_basic_auth(r, from);
  }
};

const SockAddr kGuesser = SockAddr::parse("192.168.1.20:5000");

}  // namespace

TEST_F(HttpLogInTest, CredentialsGiveTheirKind) {
  struct Case {
    const char* user;
    const char* password;
    bool guest_on;
    int32_t kind;
  };
  const Case cases[] = {
      {"admin", "right", false, kHttpAccessAdmin}, {"admin", "wrong", false, kHttpAccessNone},
      {"Admin", "right", false, kHttpAccessNone},  {"admin", "", false, kHttpAccessNone},
      {"guest", "", false, kHttpAccessNone},       {"guest", "", true, kHttpAccessGuest},
      {"guest", "x", true, kHttpAccessNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + ":" + c.password);
    LoginLimiter::Instance().Clear();
    Settings::SetFromNumber(Settings::FindByName("webui.enable_guest"), c.guest_on);
    EXPECT_EQ(Kind(Login(c.user, c.password), kGuesser), c.kind);
  }
  HttpRequest none;
  EXPECT_EQ(Kind(none, kGuesser), kHttpAccessNone);
}

TEST_F(HttpLogInTest, FiveFailuresShutAnAddressOutForTheRestOfTheMinute) {
  FakeClock clock;
  new_log_lines();
  for (int i = 0; i < 5; i++) EXPECT_EQ(Kind(Login("admin", "guess"), kGuesser), kHttpAccessNone);
  // One line per address and window, not one per guess.
  EXPECT_EQ(count_lines_with(new_log_lines(), "HTTP: IP 192.168.1.20: Bad username/password"), 1);
  // The sixth attempt is not even checked; another port of the same address
  // is the same client.
  SockAddr other_port = kGuesser;
  other_port.port = 6000;
  EXPECT_EQ(Kind(Login("admin", "right"), kGuesser), kHttpAccessNone);
  EXPECT_EQ(Kind(Login("admin", "right"), other_port), kHttpAccessNone);
  // Another address is unaffected.
  EXPECT_EQ(Kind(Login("admin", "right"), SockAddr::parse("192.168.1.21:5000")), kHttpAccessAdmin);
  clock.advance_seconds(59);
  EXPECT_EQ(Kind(Login("admin", "right"), kGuesser), kHttpAccessNone);
  EXPECT_EQ(count_lines_with(new_log_lines(), "Bad username/password"), 0);
  clock.advance_seconds(1);
  EXPECT_EQ(Kind(Login("admin", "right"), kGuesser), kHttpAccessAdmin);
  // The minute's other failures, refused ones included, in one line that
  // says how many it stands for.
  EXPECT_EQ(
      count_lines_with(new_log_lines(), "HTTP: IP 192.168.1.20: Bad username/password 7 more times within a minute"),
      1);

  // A minute that ends without a further attempt is told by the tick.
  const SockAddr quiet = SockAddr::parse("192.168.1.30:5000");
  for (int i = 0; i < 3; i++) EXPECT_EQ(Kind(Login("admin", "guess"), quiet), kHttpAccessNone);
  clock.advance_seconds(60);
  {
    NetworkLock lock;
    LoginLimiter::Instance().Flush();
  }
  std::vector<std::string> lines = new_log_lines();
  EXPECT_EQ(count_lines_with(lines, "HTTP: IP 192.168.1.30: Bad username/password"), 2);
  EXPECT_EQ(count_lines_with(lines, "HTTP: IP 192.168.1.30: Bad username/password 2 more times within a minute"), 1);
}

// A lock holds for its minute whatever other addresses do: more addresses
// failing once each than the table holds neither free it nor make an
// address's earlier failures forgotten, and once the table is full a new
// address is refused unchecked, so that a flood cannot buy more checked
// guesses than the table's windows allow. The owner on this machine is let
// in, and counted, all the same.
TEST_F(HttpLogInTest, ALockHoldsWhileOtherAddressesFlood) {
  FakeClock clock;
  const SockAddr almost = SockAddr::parse("192.168.1.40:5000");  // four failures, one short of the lock
  for (int i = 0; i < 5; i++) EXPECT_EQ(Kind(Login("admin", "guess"), kGuesser), kHttpAccessNone);
  for (int i = 0; i < 4; i++) EXPECT_EQ(Kind(Login("admin", "guess"), almost), kHttpAccessNone);
  // The flood comes after: theirs are the oldest windows.
  clock.advance_seconds(1);
  new_log_lines();
  // Read as they come: the log's ring holds fewer lines than the flood makes.
  std::vector<std::string> lines;
  auto read_log = [&lines] {
    std::vector<std::string> more = new_log_lines();
    lines.insert(lines.end(), more.begin(), more.end());
  };
  for (uint32_t i = 0; i < LoginLimiter::kMaxAddresses + 4; i++) {
    EXPECT_EQ(Kind(Login("admin", "guess"), SockAddr::from_ip4(0x7F000002 + i, 40000)), kHttpAccessNone);
    if (i % 256 == 255) read_log();
  }
  read_log();
  LoginLimiter& limiter = LoginLimiter::Instance();
  EXPECT_LE(limiter.size(), LoginLimiter::kMaxAddresses);
  // Only the guesses that found room were checked (and logged one each).
  EXPECT_EQ(count_lines_with(lines, ": Bad username/password"), static_cast<int>(LoginLimiter::kMaxAddresses) - 2);
  EXPECT_EQ(count_lines_with(lines, "HTTP: IP 127.0.16.0: log-in refused unchecked"), 1);

  EXPECT_EQ(Kind(Login("admin", "right"), kGuesser), kHttpAccessNone);
  EXPECT_EQ(Kind(Login("admin", "guess"), almost), kHttpAccessNone);
  EXPECT_EQ(Kind(Login("admin", "right"), almost), kHttpAccessNone);
  EXPECT_EQ(Kind(Login("admin", "right"), SockAddr::parse("192.168.1.50:5000")), kHttpAccessNone);
  // The owner's addresses on this machine keep their room: let in with the
  // password, and their failures still counted.
  const SockAddr owner = SockAddr::parse("127.0.0.1:40000");
  EXPECT_EQ(Kind(Login("admin", "right"), owner), kHttpAccessAdmin);
  EXPECT_EQ(Kind(Login("admin", "right"), SockAddr::parse("[::1]:40000")), kHttpAccessAdmin);
  for (int i = 0; i < 5; i++) EXPECT_EQ(Kind(Login("admin", "guess"), owner), kHttpAccessNone);
  EXPECT_EQ(Kind(Login("admin", "right"), owner), kHttpAccessNone);
  EXPECT_LE(limiter.size(), LoginLimiter::kMaxAddresses + 2);

  // The refusals of the full table are folded into one line at the minute's
  // end, as an address's failures are; then everyone's minute is over.
  clock.advance_seconds(60);
  {
    NetworkLock lock;
    limiter.Flush();
  }
  lines = new_log_lines();
  EXPECT_EQ(count_lines_with(lines, "HTTP: 6 more log-ins refused unchecked within a minute"), 1);
  EXPECT_EQ(limiter.size(), 0u);
  for (const SockAddr& a : {kGuesser, almost, owner, SockAddr::parse("192.168.1.50:5000")})
    EXPECT_EQ(Kind(Login("admin", "right"), a), kHttpAccessAdmin);
}

// An address is the client the limit counts, its port ignored: an IPv4
// address in either form, and an IPv6 address by its /64 network, which
// one host may hold whole.
TEST_F(HttpLogInTest, AddressesOfOneClientShareTheirLimit) {
  struct Case {
    const char* guesser;
    const char* other;
    bool shut;
  };
  const Case cases[] = {
      {"[2001:db8:1:2::1]:5000", "[2001:db8:1:2:ffff:ffff:ffff:fffe]:6000", true},
      {"[2001:db8:1:2::1]:5000", "[2001:db8:1:3::1]:5000", false},
      {"[fe80::1]:5000", "[fe80::2]:5000", true},
      {"192.168.1.20:5000", "[::ffff:192.168.1.20]:5000", true},
      {"[::ffff:192.168.1.20]:5000", "192.168.1.20:6000", true},
      {"192.168.1.20:5000", "192.168.1.21:5000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.guesser) + " then " + c.other);
    LoginLimiter::Instance().Clear();
    for (int i = 0; i < 5; i++) EXPECT_EQ(Kind(Login("admin", "guess"), SockAddr::parse(c.guesser)), kHttpAccessNone);
    EXPECT_EQ(Kind(Login("admin", "right"), SockAddr::parse(c.other)), c.shut ? kHttpAccessNone : kHttpAccessAdmin);
  }
}

TEST_F(HttpLogInTest, TheLimiterTableStaysBounded) {
  FakeClock clock;
  LoginLimiter& limiter = LoginLimiter::Instance();
  for (uint32_t i = 0; i < LoginLimiter::kMaxAddresses + 100; i++)
    limiter.RecordFailure(SockAddr::from_ip4(0x0A000000 + i, 1));
  EXPECT_LE(limiter.size(), LoginLimiter::kMaxAddresses);
  // A window gives way to a new address only once its minute is over.
  SockAddr last = SockAddr::from_ip4(0x0A000000 + LoginLimiter::kMaxAddresses + 99, 1);
  EXPECT_FALSE(limiter.Allowed(last));
  clock.advance_seconds(60);
  EXPECT_TRUE(limiter.Allowed(last));
  for (int i = 0; i < 5; i++) limiter.RecordFailure(last);
  EXPECT_FALSE(limiter.Allowed(last));
  EXPECT_LE(limiter.size(), LoginLimiter::kMaxAddresses);
}
