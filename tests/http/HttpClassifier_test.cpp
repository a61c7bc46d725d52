// The web port's classifier over a socket pair, through the connection every
// socket starts with: which connection answers a request (the interface asks
// for credentials and keeps the socket, the API's stand-in asks and closes,
// anything else is invalid), prefixes without letter case, "HTTPS only", a request too short
// to classify, and a kept-alive socket classified again for its next request.
// The switch that routes every request to the interface, and a restricted
// listener that lets only pairing through, and only while pairing is allowed.
#include "http/HttpClassifier.h"

#include <gtest/gtest.h>

#include <string>

#include "http/HttpLimits.h"
#include "http/ReverseHTTPConnection.h"
#include "http/WebPortSwitches.h"
#include "net/network.h"
#include "runtime/SettingsRecords.h"
#include "tests/http/http_support.h"

using httptest::answers;
using httptest::attach;
using httptest::send_all;
using httptest::status_line;

namespace {

int open_waiting() { return attach(new ReverseHTTPConnection(SockAddr::parse("127.0.0.1:40000"))); }

// A socket of a restricted listener waiting for its request (the port's own
// listener is never one: it asks the classifier itself).
class RestrictedWaiting : public ReverseHTTPConnection {
 public:
  using ReverseHTTPConnection::ReverseHTTPConnection;
  bool on_data() override {
    if (consumable() < kHttpClassifyBytes) return false;
    classify_http_connection(*this, peer(), true);
    return false;
  }
};

// The answer's status line, and whether it asks for credentials.
struct Answer {
  std::string status;
  bool challenge = false;
};
Answer answer_to(int fd, const char* request) {
  send_all(fd, request);
  std::string got = answers(fd, 1);
  close(fd);
  return {status_line(got), got.find("WWW-Authenticate: Basic") != std::string::npos};
}

}  // namespace

TEST(HttpClassifier, EachRequestGoesToTheConnectionThatServesIt) {
  struct Case {
    const char* request;
    const char* status;
    bool challenge;
    bool closes;
  };
  // No credential is stored: the interface and the API ask for one; the API's
  // connection takes any spelling of "/api" and answers one it does not
  // serve as a bad request.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized", true, false},
      {"GET /apix HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized", true, true},
      {"GET /APIx HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", false, false},
      {"GET /gui/app.js HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized", true, false},
      {"POST /api/v2/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 401 Unauthorized", true, true},
      {"GET /nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", false, false},
      {"POST /api HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 400 Bad Request", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    int fd = open_waiting();
    send_all(fd, c.request);
    bool closed = false;
    std::string got = answers(fd, 1, &closed);
    EXPECT_EQ(status_line(got), c.status);
    EXPECT_EQ(got.find("WWW-Authenticate: Basic") != std::string::npos, c.challenge);
    if (c.closes) {
      EXPECT_TRUE(httptest::server_closed(fd));
    }
    close(fd);
  }
}

TEST(HttpClassifier, HttpsOnlyRefusesEveryPlainRequest) {
  {
    NetworkLock lock;
    g_webui_settings.force_https = true;
  }
  int fd = open_waiting();
  send_all(fd, "GET /gui/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(answers(fd, 1)), "HTTP/1.1 400 Bad Request");
  close(fd);
  NetworkLock lock;
  g_webui_settings.force_https = false;
}

TEST(HttpClassifier, AShortStartWaitsAndAKeptAliveSocketIsClassifiedAgain) {
  int before = HttpConnection::open_count();
  int fd = open_waiting();
  send_all(fd, "GET /gui/\r\n");
  httptest::turns(20);
  char b;
  EXPECT_LT(recv(fd, &b, 1, MSG_DONTWAIT), 0);
  close(fd);

  fd = open_waiting();
  send_all(fd, "GET /nothing HTTP/1.1\r\n\r\nGET /gui/ HTTP/1.1\r\n\r\n");
  std::string got = answers(fd, 2);
  EXPECT_EQ(status_line(got), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(got.find("HTTP/1.1 401 Unauthorized"), std::string::npos);
  close(fd);
  httptest::turns(3);
  // Every connection that served the socket is gone with it.
  EXPECT_LE(HttpConnection::open_count(), before);
}

TEST(HttpClassifier, TheSwitchThatRoutesEveryRequestToTheInterfaceTakesPathsItDoesNotServe) {
  // The interface asks a request with a "sessionid" it does not know for
  // credentials and answers any other path it does not serve as invalid;
  // the API asks for credentials.
  struct Case {
    const char* request;
    bool route_all;
    const char* status;
  };
  const Case cases[] = {
      {"GET /nothing?sessionid=1 HTTP/1.1\r\n\r\n", true, "HTTP/1.1 401 Unauthorized"},
      {"GET /nothing?sessionid=1 HTTP/1.1\r\n\r\n", false, "HTTP/1.1 400 Bad Request"},
      {"POST /api/v2/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, "HTTP/1.1 400 Bad Request"},
      {"POST /api/v2/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, "HTTP/1.1 401 Unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.request << " route all " << c.route_all);
    http_set_route_all_to_web(c.route_all);
    EXPECT_EQ(answer_to(open_waiting(), c.request).status, c.status);
  }
  http_set_route_all_to_web(false);
}

TEST(HttpClassifier, ARestrictedListenerLetsOnlyPairingReachTheInterfaceWhilePairingIsAllowed) {
  struct Case {
    const char* request;
    bool listen;   // "webui.enable_listen"
    bool pairing;  // pairing through the interface allowed
    bool interface;
  };
  const Case cases[] = {
      {"GET /gui/pair?x=1 HTTP/1.1\r\n\r\n", true, true, true},
      {"GET /gui/pair?x=1 HTTP/1.1\r\n\r\n", true, false, false},
      {"GET /gui/app.js HTTP/1.1\r\n\r\n", true, true, false},
      {"GET / HTTP/1.1\r\n\r\n", true, true, false},
      // Without its own listener the restriction does not apply.
      {"GET /gui/app.js HTTP/1.1\r\n\r\n", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.request << " listen " << c.listen << " pairing " << c.pairing);
    {
      NetworkLock lock;
      g_webui_settings.enable_listen = c.listen;
    }
    http_set_pairing_allowed(c.pairing);
    Answer a = answer_to(attach(new RestrictedWaiting(SockAddr::parse("127.0.0.1:40000"))), c.request);
    // The interface asks for credentials; anything else here is invalid.
    EXPECT_EQ(a.status, c.interface ? "HTTP/1.1 401 Unauthorized" : "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(a.challenge, c.interface);
  }
  http_set_pairing_allowed(false);
  NetworkLock lock;
  g_webui_settings.enable_listen = false;
}
