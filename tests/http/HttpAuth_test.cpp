// Basic log-in against the stored web credential: administrator, guest and
// refusals, and the limit on failed log-ins per address that a guesser runs
// into even with the right password, one minute at a time, with a log line
// for its first failure and one that counts the rest.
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

TEST_F(HttpLogInTest, TheLimiterTableStaysBounded) {
  FakeClock clock;
  LoginLimiter& limiter = LoginLimiter::Instance();
  for (uint32_t i = 0; i < LoginLimiter::kMaxAddresses + 100; i++)
    limiter.RecordFailure(SockAddr::from_ip4(0x0A000000 + i, 1));
  EXPECT_LE(limiter.size(), LoginLimiter::kMaxAddresses);
  // The newest addresses are still counted.
  SockAddr last = SockAddr::from_ip4(0x0A000000 + LoginLimiter::kMaxAddresses + 99, 1);
  for (int i = 0; i < 4; i++) limiter.RecordFailure(last);
  EXPECT_FALSE(limiter.Allowed(last));
}
