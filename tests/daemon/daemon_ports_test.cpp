// The daemon's peer port from the outside: two daemons with their own
// "listening_port" listen on those ports (TCP and UDP) at the same time, and
// a daemon left to choose its port keeps the one it chose across a restart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/common/loopback_port.h"
#include "tests/daemon/daemon_support.h"

namespace {

// A socket of the kind on 127.0.0.1:port: for TCP, a connection to it is
// accepted; for UDP, another socket cannot bind the port.
bool port_in_use(int type, uint16_t port) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool used = type == SOCK_STREAM ? connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
                                  : bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  close(fd);
  return used;
}
bool tcp_listens(uint16_t port) { return port_in_use(SOCK_STREAM, port); }
bool udp_bound(uint16_t port) { return port_in_use(SOCK_DGRAM, port); }

uint16_t free_port() { return ntohs(unused_loopback_port().sin_port); }

// A storage folder and configuration of a second daemon.
struct Other {
  TempDir dir;
  std::string storage = dir / "storage";
  std::string conf = dir / "t.conf";
  explicit Other(const std::string& extra) {
    mkdir(storage.c_str(), 0700);
    write_file(conf, daemon_config(storage, "d2", extra));
  }
};

}  // namespace

TEST_F(DaemonTest, TwoDaemonsListenOnTheirOwnPortsAtOnce) {
  uint16_t first = free_port(), second = free_port();
  ASSERT_NE(first, 0);
  ASSERT_NE(second, 0);
  ASSERT_NE(first, second);
  WriteConfig(", \"listening_port\": " + std::to_string(first));
  Other other(", \"listening_port\": " + std::to_string(second));
  Daemon a(dir, {"--config", conf});
  Daemon b(other.dir, {"--config", other.conf});
  ASSERT_TRUE(WaitForLog("Core is up")) << a.Stderr();
  ASSERT_TRUE(wait_for_text(other.storage + "/sync.log", "Core is up")) << b.Stderr();
  EXPECT_TRUE(tcp_listens(first));
  EXPECT_TRUE(tcp_listens(second));
  EXPECT_TRUE(udp_bound(first));
  EXPECT_TRUE(udp_bound(second));
  a.Signal(SIGTERM);
  b.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(10), 0) << a.Stderr();
  EXPECT_EQ(b.Wait(10), 0) << b.Stderr();
  // Both closed their ports on the way out.
  EXPECT_FALSE(tcp_listens(first));
  EXPECT_FALSE(udp_bound(first));
}

TEST_F(DaemonTest, AChosenPortIsSavedAndUsedAgainAfterARestart) {
  WriteConfig();
  int64_t chosen = 0;
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run == 0 ? "first start" : "restart");
    size_t from = Log().size();
    Daemon d(dir, {"--config", conf});
    ASSERT_TRUE(WaitForLog("Core is up", from)) << d.Stderr();
    // The last port the run bound (a first start may have met taken ones).
    const std::string mark = "binding on 127.0.0.1:";
    ASSERT_TRUE(WaitForLog(mark, from)) << Log().substr(from);
    std::string log = Log().substr(from);
    size_t at = log.rfind(mark);
    ASSERT_NE(at, std::string::npos) << log;
    int64_t port = atoi(log.c_str() + at + mark.size());
    if (run == 0) {
      EXPECT_GE(port, 10000);
      EXPECT_LE(port, 65000);
      chosen = port;
    } else {
      EXPECT_EQ(port, chosen);
      EXPECT_EQ(log.find(mark), at) << "a restart binds the saved port at once";
    }
    EXPECT_TRUE(tcp_listens(static_cast<uint16_t>(port)));
    EXPECT_TRUE(udp_bound(static_cast<uint16_t>(port)));
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(10), 0) << d.Stderr();
    BencEntity settings;
    ASSERT_TRUE(load_state(storage + "/settings.dat", &settings));
    EXPECT_EQ(settings.get_int64("bind_port", 0), chosen);
  }
}
