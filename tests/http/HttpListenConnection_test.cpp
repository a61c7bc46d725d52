// The web port's listener on 127.0.0.1: the port the system picked reaches
// "http.port", an unchanged address keeps the listener, beyond an address's
// share or the open-connection bound the connection idle the longest makes
// room for the newcomer (of the address that holds the most, so that idle
// floods from other addresses never push out the owner's), and a new
// connection has the short time of a head to send its request.
#include "http/HttpListenConnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "http/HttpConnection.h"
#include "http/HttpLimits.h"
#include "net/network.h"
#include "runtime/SettingsRecords.h"
#include "tests/common/file_io.h"
#include "tests/common/log_capture.h"
#include "tests/http/http_support.h"
#include "tests/runtime/settings_support.h"

namespace {

// A client socket from the loopback address `from` (127.0.0.0/8 is all
// this machine's).
int connect_to(uint16_t port, const char* from) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  return fd;
}

bool closed_by_server(int fd) {
  char b;
  ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

class HttpListenerTest : public SettingsTest {
 protected:
  // The daemon binds once the network layer exists: a listener made before
  // it has no poller to register with.
  void SetUp() override {
    SettingsTest::SetUp();
    ASSERT_TRUE(network_init());
  }
  void TearDown() override {
    {
      NetworkLock lock;
      http_stop_listener();
      g_webui_settings.listen.clear();
    }
    SettingsTest::TearDown();
  }
};

}  // namespace

// The any address with a port names no address: nothing listens, and the
// log says why (empty or port 0: the web port is off, nothing to say).
TEST_F(HttpListenerTest, TheAnyAddressStartsNothingAndSaysWhyWhenAPortWasGiven) {
  struct Row {
    const char* listen;
    bool said;
  } rows[] = {{"0.0.0.0:8888", true}, {"0.0.0.0:0", false}, {"", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.listen);
    new_main_log_lines();
    NetworkLock lock;
    g_webui_settings.listen = r.listen;
    http_start_listener();
    EXPECT_EQ(http_listen_address().port, 0);
    const std::string said = new_main_log_lines();
    EXPECT_EQ(
        said.find("Web interface not started: \"" + std::string(r.listen) + "\" names no address") != std::string::npos,
        r.said)
        << said;
  }
}

TEST_F(HttpListenerTest, ThePortReachesItsFileAndIdleConnectionsMakeRoom) {
  FakeClock clock;
  const int base = HttpConnection::open_count();
  uint16_t port;
  {
    NetworkLock lock;
    g_webui_settings.listen = "127.0.0.1:0";
    http_start_listener();
    port = http_listen_address().port;
    ASSERT_NE(port, 0);
    EXPECT_TRUE(http_listener_is_loopback());
    // The same address again: the same listener, the same port.
    http_start_listener();
    EXPECT_EQ(http_listen_address().port, port);
  }
  EXPECT_EQ(read_file(dir.path() + "/http.port"), std::to_string(port));

  // One address takes its whole share; each connection is accepted before
  // the next one comes (the listening backlog is short), a millisecond apart.
  auto open = [&](const char* from) {
    int fd = connect_to(port, from);
    httptest::turns(2);
    clock.advance_ms(1);
    return fd;
  };
  std::vector<int> first;
  for (int i = 0; i < kHttpMaxPerAddress; i++) first.push_back(open("127.0.0.1"));
  EXPECT_EQ(HttpConnection::open_count(), base + kHttpMaxPerAddress);
  // The oldest has sent part of a request since: it is no longer the one
  // idle the longest.
  ASSERT_EQ(send(first[0], "GET", 3, MSG_NOSIGNAL), 3);
  httptest::turns(2);
  clock.advance_ms(1);

  // Beyond the share the address's own connection idle the longest makes
  // room; the newcomer stays.
  int newcomer = open("127.0.0.1");
  httptest::turns(3);
  EXPECT_TRUE(closed_by_server(first[1]));
  EXPECT_FALSE(closed_by_server(first[0]));
  EXPECT_FALSE(closed_by_server(newcomer));
  EXPECT_EQ(HttpConnection::open_count(), base + kHttpMaxPerAddress);

  // Other addresses fill the rest; beyond the bound the connection idle the
  // longest of any address makes room.
  std::vector<int> second;
  for (int i = base; i < kHttpMaxConnections - kHttpMaxPerAddress; i++) second.push_back(open("127.0.0.2"));
  EXPECT_EQ(HttpConnection::open_count(), base + kHttpMaxConnections);
  int third = open("127.0.0.3");
  httptest::turns(3);
  EXPECT_TRUE(closed_by_server(first[2]));
  EXPECT_FALSE(closed_by_server(third));
  EXPECT_FALSE(closed_by_server(second.front()));
  EXPECT_EQ(HttpConnection::open_count(), base + kHttpMaxConnections);

  for (int fd : first) close(fd);
  for (int fd : second) close(fd);
  close(newcomer);
  close(third);
  httptest::turns(5);
  EXPECT_EQ(HttpConnection::open_count(), base);
}

// Other addresses that open idle connections as fast as they can never
// push out the owner's: where the port is full, the address that holds the
// most gives up its connection idle the longest, also while the owner's new
// connection has yet to send its request.
TEST_F(HttpListenerTest, IdleConnectionsFromOtherAddressesNeverPushOutTheOwner) {
  FakeClock clock;
  uint16_t port;
  {
    NetworkLock lock;
    g_webui_settings.listen = "127.0.0.1:0";
    http_start_listener();
    port = http_listen_address().port;
    ASSERT_NE(port, 0);
  }
  const char* const flooders[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::deque<int> idle;
  int next = 0;
  // A round of the whole bound, spread over the flooding addresses; their
  // connections the server closed are let go.
  auto flood = [&] {
    for (int i = 0; i < kHttpMaxConnections; i++) {
      idle.push_back(connect_to(port, flooders[next++ % 4]));
      httptest::turns(2);
      clock.advance_ms(1);
    }
    std::erase_if(idle, [](int fd) {
      if (!closed_by_server(fd)) return false;
      close(fd);
      return true;
    });
  };
  flood();
  EXPECT_GE(HttpConnection::open_count(), kHttpMaxConnections);
  for (int request = 0; request < 8; request++) {
    SCOPED_TRACE(request);
    int owner = connect_to(port, "127.0.0.1");
    httptest::turns(2);
    clock.advance_ms(1);
    flood();
    httptest::send_all(owner, "GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(httptest::status_line(httptest::answers(owner, 1)), "HTTP/1.1 400 Bad Request");
    close(owner);
  }
  for (int fd : idle) close(fd);
  httptest::turns(5);
}

TEST_F(HttpListenerTest, ANewConnectionHasTheShortTimeOfAHeadToAsk) {
  FakeClock clock;
  uint16_t port;
  {
    NetworkLock lock;
    g_webui_settings.listen = "127.0.0.1:0";
    http_start_listener();
    port = http_listen_address().port;
  }
  int fd = connect_to(port, "127.0.0.1");
  httptest::turns(3);
  for (uint64_t waited = 0; waited + 1000 < kHttpHeadMs; waited += 1000) {
    clock.advance_seconds(1);
    httptest::turns(2);
  }
  EXPECT_FALSE(closed_by_server(fd));
  clock.advance_seconds(2);
  httptest::turns(2);
  EXPECT_TRUE(closed_by_server(fd));
  close(fd);
}
