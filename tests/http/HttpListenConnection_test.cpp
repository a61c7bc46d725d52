// The web port's listener on 127.0.0.1: the port the system picked reaches
// "http.port", an unchanged address keeps the listener, and connections
// beyond the open-connection bound are refused while the others stay.
#include "http/HttpListenConnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http/HttpConnection.h"
#include "http/HttpLimits.h"
#include "net/network.h"
#include "runtime/SettingsRecords.h"
#include "tests/common/file_io.h"
#include "tests/common/log_capture.h"
#include "tests/http/http_support.h"
#include "tests/runtime/settings_support.h"

namespace {

int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  return fd;
}

bool closed_by_server(int fd) {
  char b;
  return recv(fd, &b, 1, MSG_DONTWAIT) == 0;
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

TEST_F(HttpListenerTest, ThePortReachesItsFileAndConnectionsBeyondTheBoundAreRefused) {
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

  std::vector<int> clients;
  int room = kHttpMaxConnections - HttpConnection::open_count();
  // Accepted as they come: the listening backlog is short.
  for (int i = 0; i < room; i++) {
    clients.push_back(connect_to(port));
    httptest::turns(1);
  }
  httptest::turns(5);
  EXPECT_EQ(HttpConnection::open_count(), kHttpMaxConnections);
  int extra = connect_to(port);
  httptest::turns(5);
  EXPECT_TRUE(closed_by_server(extra));
  EXPECT_FALSE(closed_by_server(clients.front()));
  EXPECT_FALSE(closed_by_server(clients.back()));
  close(extra);
  for (int fd : clients) close(fd);
  httptest::turns(5);
  EXPECT_LT(HttpConnection::open_count(), kHttpMaxConnections);
}
