// The web port's classifier over a socket pair, through the connection every
// socket starts with: which connection answers a request (the interface asks
// for credentials and keeps the socket, the API's stand-in asks and closes,
// anything else is invalid), prefixes without letter case, "HTTPS only", a request too short
// to classify, and a kept-alive socket classified again for its next request.
#include "http/HttpClassifier.h"

#include <gtest/gtest.h>

#include <string>

#include "http/ReverseHTTPConnection.h"
#include "net/network.h"
#include "runtime/SettingsRecords.h"
#include "tests/http/http_support.h"

using httptest::answers;
using httptest::attach;
using httptest::send_all;
using httptest::status_line;

namespace {

int open_waiting() { return attach(new ReverseHTTPConnection(SockAddr::parse("127.0.0.1:40000"))); }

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
