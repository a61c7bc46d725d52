// The web interface's session routes over a socket pair: "token.html" gives
// a token and the session cookie (HttpOnly, SameSite=Strict); "/gui/?..."
// runs an action on the sync thread only with that session's token, or as a
// "sessionid" request of the session's own address; every other token, no
// token, and any guest get the invalid-request answer. The pairing picture
// answers only while pairing is allowed and a credential is stored, and
// the further access level is trusted only from the local network.
#include <gtest/gtest.h>

#include <string>

#include "foundation/codecs.h"
#include "http/LoginLimiter.h"
#include "http/TrackerConnection.h"
#include "http/WebPortSwitches.h"
#include "http/WebSettings.h"
#include "http/webcache.h"
#include "net/network.h"
#include "runtime/SettingsRecords.h"
#include "tests/common/temp_dir.h"
#include "tests/http/web_session_support.h"
#include "tests/runtime/settings_support.h"
#include "tests/runtime/sync_thread_support.h"

using httptest::answers;
using httptest::attach;
using httptest::basic;
using httptest::body_of;
using httptest::send_all;
using httptest::status_line;

namespace {

const char kPrefix[] = "<html><div id='token' style='display:none;'>";
const char kSuffix[] = "</div></html>";
const char kInvalid[] = "HTTP/1.1 400 Bad Request";

// One request (from 127.0.0.1 unless said) and its answer.
std::string ask(const std::string& target, const std::string& headers, const char* from = "127.0.0.1:40000") {
  int fd = attach(new TrackerConnection(SockAddr::parse(from)));
  send_all(fd, "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n");
  std::string got = answers(fd, 1);
  httptest::close_client(fd);
  return got;
}

// A browser: its cookie and a token, from "token.html".
struct Browser {
  std::string auth;
  std::string cookie;
  std::string token;
};

Browser open_browser(const std::string& auth) {
  Browser b{auth, "", ""};
  std::string got = ask("/gui/token.html", auth);
  EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK") << got;
  size_t at = got.find("Set-Cookie: GUID=");
  EXPECT_NE(at, std::string::npos) << got;
  if (at == std::string::npos) return b;
  b.cookie = "Cookie: GUID=" + got.substr(at + 17, 20) + "\r\n";
  EXPECT_NE(got.find("; path=/; HttpOnly; SameSite=Strict\r\n", at), std::string::npos);
  std::string body = body_of(got);
  EXPECT_EQ(body.substr(0, sizeof kPrefix - 1), kPrefix);
  EXPECT_EQ(body.size(), sizeof kPrefix - 1 + 64 + sizeof kSuffix - 1);
  b.token = body.substr(sizeof kPrefix - 1, 64);
  // The second request with the cookie confirms the session; a session
  // already known sends no cookie again.
  std::string again = ask("/gui/token.html", auth + b.cookie);
  EXPECT_EQ(again.find("Set-Cookie"), std::string::npos);
  return b;
}

class TrackerSessionTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    start_process_sync_thread();
    Settings::SetWebServices(http_settings_services());
    set_setting("webui.username", "admin");
    ASSERT_TRUE(Settings::SetWebPassword("right"));
    set_setting("webui.enable_guest", "1");
    set_setting("webui.enable", "1");
    LoginLimiter::Instance().Clear();
    WebCache::Clear();
    WebCache::SetCachePath((cache_dir / "webcache.dat").c_str());
  }
  void TearDown() override {
    WebCache::Clear();
    SettingsTest::TearDown();
  }
  TempDir cache_dir;
};

}  // namespace

TEST_F(TrackerSessionTest, ActionsNeedTheSessionsOwnToken) {
  const std::string admin = basic("admin", "right");
  Browser a = open_browser(admin);
  Browser b = open_browser(admin);
  Browser guest = open_browser(basic("guest", ""));
  ASSERT_FALSE(a.token.empty());
  ASSERT_NE(a.token, b.token);
  std::string flipped = a.token;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const std::string unknown = "unknown";
  const std::string sessionid = "sessionid=" + a.cookie.substr(13, 20);

  struct Case {
    const char* what;
    std::string target;
    std::string headers;
    std::string status;
  };
  const Case cases[] = {
      {"own token", "/gui/?action=x&token=" + a.token, admin + a.cookie, unknown},
      {"own token, no action", "/gui/?token=" + a.token, admin + a.cookie, kInvalid},
      {"no token", "/gui/?action=x", admin + a.cookie, kInvalid},
      {"another session's token", "/gui/?action=x&token=" + b.token, admin + a.cookie, kInvalid},
      {"a token with a changed letter", "/gui/?action=x&token=" + flipped, admin + a.cookie, kInvalid},
      {"a token without a cookie", "/gui/?action=x&token=" + a.token, admin, kInvalid},
      {"a guest with its own token", "/gui/?action=x&token=" + guest.token, guest.auth + guest.cookie, kInvalid},
      {"the session named by sessionid", "/gui/?action=x&" + sessionid, "", unknown},
      {"a wrong sessionid", "/gui/?action=x&sessionid=00000000000000000000", "", "HTTP/1.1 401 Unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = ask(c.target, c.headers);
    EXPECT_EQ(status_line(got), c.status == unknown ? kInvalid : c.status) << got;
    if (c.status == kInvalid) {
      EXPECT_EQ(body_of(got), "\r\ninvalid request");
    }
    if (c.status == unknown) {
      EXPECT_NE(got.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
      EXPECT_EQ(body_of(got), "{ \"error\": \"unknown function\", \"status\": 400 }");
    }
  }
}

TEST_F(TrackerSessionTest, WithoutTokenCheckingTheSessionAloneSuffices) {
  {
    NetworkLock lock;
    g_webui_settings.token_auth = false;
  }
  const std::string admin = basic("admin", "right");
  std::string got = ask("/gui/?action=x", admin);
  EXPECT_EQ(body_of(got), "{ \"error\": \"unknown function\", \"status\": 400 }");
  // Guests still act on nothing, and token.html is no page then.
  EXPECT_EQ(body_of(ask("/gui/?action=x", basic("guest", ""))), "\r\ninvalid request");
  EXPECT_NE(status_line(ask("/gui/token.html", admin)), "HTTP/1.1 200 OK");
}

TEST_F(TrackerSessionTest, ThePairingPictureAndTheTrustedLevels) {
  Vector<uint8_t> bytes;
  // The BMP its own header describes: 66 bytes, the pixels at 62.
  hex_decode(
      "424d42000000000000003e00000028000000010000000100000001000100000000000400000000000000000000000000000000000000"
      "00000000ffffff0080000000",
      bytes);
  const std::string picture(reinterpret_cast<const char*>(bytes.begin()), static_cast<size_t>(bytes.size()));
  ASSERT_EQ(picture.size(), 66u);
  EXPECT_EQ(status_line(ask("/gui/pingimg", "")), "HTTP/1.1 401 Unauthorized");
  http_set_pairing_allowed(true);
  std::string got = ask("/gui/pingimg", "");
  EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find("Content-Type: image/x-ms-bmp\r\n"), std::string::npos);
  EXPECT_EQ(body_of(got), picture);
  // From another machine, or with no credential stored, nothing.
  EXPECT_EQ(status_line(ask("/gui/pingimg", "", "192.168.1.5:40000")), "HTTP/1.1 401 Unauthorized");
  Settings::ClearWebPassword();
  EXPECT_EQ(status_line(ask("/gui/pingimg", "")), "HTTP/1.1 401 Unauthorized");
  http_set_pairing_allowed(false);
  ASSERT_TRUE(Settings::SetWebPassword("right"));

  // A live session's own request gets an empty answer.
  Browser b = open_browser(basic("admin", "right"));
  std::string id = b.cookie.substr(strlen("Cookie: GUID="), 20);
  got = ask("/gui/pingimg?sessionid=" + id, "");
  EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find("Content-Length: 0\r\n"), std::string::npos);

  struct Case {
    int32_t kind;
    const char* from;
    bool trusted;
  };
  const Case cases[] = {
      {kHttpAccessSession, "203.0.113.5:1", true}, {kHttpAccessPairing, "192.168.1.5:1", true},
      {kHttpAccessPairing, "127.0.0.1:1", true},   {kHttpAccessPairing, "203.0.113.5:1", false},
      {kHttpAccessAdmin, "192.168.1.5:1", false},  {kHttpAccessNone, "192.168.1.5:1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.from);
    EXPECT_EQ(TrackerConnection::trusted(c.kind, SockAddr::parse(c.from)), c.trusted);
  }
}
