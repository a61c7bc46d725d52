// TcpSocket over loopback and socket pairs, with the loop turned on the test
// thread: echo, draining before close, bytes written late in a turn sent in
// the next without waiting, holds, connect refusals, the local
// port range, the encryption-handler hook, protocol detection and the share of a
// stream one processing reads.
#include "net/TcpSocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "foundation/Clock.h"
#include "net/NetworkConfig.h"
#include "net/NetworkThread.h"
#include "net/network.h"
#include "platform/SocketOps.h"
#include "tests/common/loopback_port.h"
#include "tests/net/net_support.h"

using nettest::Collect;
using nettest::ConfigScope;
using nettest::Echo;
using nettest::Listener;
using nettest::run_turns;
using nettest::run_until;

namespace {

// One end of a socket pair attached to a socket; the test holds the other.
template <typename S>
S* attach_pair(int* other, S* s) {
  int fds[2];
  EXPECT_EQ(os_socketpair(fds), 0);
  NetworkLock lock;
  network_count_descriptor(1);
  s->attach(fds[0]);
  *other = fds[1];
  return s;
}

std::string read_all(int fd, size_t want) {
  std::string got;
  char buf[4096];
  uint64_t start = get_milliseconds();
  while (got.size() < want && get_milliseconds() - start < 5000) {
    run_turns(1);
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0) break;
  }
  return got;
}

}  // namespace

TEST(TcpSocket, LoopbackEchoAndCloseWhenSentDrainsFirst) {
  Listener listener([] { return new Echo; });
  ASSERT_TRUE(listener.open());
  Collect* client = new Collect;
  {
    NetworkLock lock;
    client->connect(listener.address());
    client->write("hello", 5);  // queued before the connect completes
  }
  ASSERT_TRUE(run_until([&] { return client->got == "hello"; }));
  EXPECT_TRUE(client->connected);
  EXPECT_EQ(client->state(), kTcpConnected);
  EXPECT_EQ(client->transport_kind(), kTransportTcp);

  // The accepting side queues 1 MiB and asks to close once it is sent: the
  // peer gets every byte, then the end of the stream.
  std::string big(1 << 20, 'z');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  {
    NetworkLock lock;
    client->got.clear();
    TcpSocket* server = listener.last;
    server->write(big.data(), big.size());
    server->close_when_sent();
    EXPECT_EQ(server->state(), kTcpClosed);
  }
  ASSERT_TRUE(run_until([&] { return client->state() == kTcpRemoteClosed; }));
  EXPECT_EQ(client->got.size(), big.size());
  EXPECT_TRUE(client->got == big);
  NetworkLock lock;
  delete client;
}

TEST(TcpSocket, BytesWrittenDuringATurnLeaveInTheNextTurnWithoutItsWait) {
  Listener listener([] { return new Echo; });
  ASSERT_TRUE(listener.open());
  Collect* client = new Collect;
  {
    NetworkLock lock;
    client->connect(listener.address());
  }
  ASSERT_TRUE(run_until([&] { return client->connected && listener.last; }));
  // Time stands still: no 50 ms flush tick sends on the socket's behalf.
  FakeClock clock;
  NetworkLoopClock loop;
  network_loop_clock_start(&loop);
  network_loop_turn(&loop, 0);
  {
    // As the transfers' work at the end of a turn writes, after the pass
    // over the sockets.
    NetworkLock lock;
    client->write("ping", 4);
  }
  // The next turn sends them.
  network_loop_turn(&loop, 1000);
  NetworkLock lock;
  EXPECT_EQ(client->send_queued(), 0u);
  delete client;
}

TEST(TcpSocket, AStreamThatNeverDrainsIsReadABudgetATurnAndTheNextTurnGoesOn) {
  // A peer that keeps the stream full (here: two and a half budgets already
  // waiting) must not hold one processing until it has all been read: the
  // other sockets, the ones it carries among them, wait for the pass to end.
  constexpr size_t kBudget = static_cast<size_t>(TcpSocket::kReadBudget);
  int peer = -1;
  Collect* s = attach_pair(&peer, new Collect);
  int buffer = static_cast<int>(8 * kBudget);
  if (setsockopt(peer, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) != 0) {
    NetworkLock lock;
    delete s;
    close(peer);
    GTEST_SKIP() << "a large send buffer needs CAP_NET_ADMIN";
  }
  const std::string data(5 * kBudget / 2, 'q');
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(peer, data.data() + sent, data.size() - sent, MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ASSERT_EQ(sent, data.size());
  NetworkLoopClock loop;
  network_loop_clock_start(&loop);
  network_loop_turn(&loop, 100);
  {
    NetworkLock lock;
    EXPECT_GT(s->got.size(), 0u);
    // The budget, and the last read that crossed it.
    EXPECT_LE(s->got.size(), kBudget + (256 << 10));
  }
  // What is left comes in the next turns: the socket, still readable, wants
  // no read event, so only its own request brings it back.
  int turns = 0;
  for (; turns < 8; turns++) {
    {
      NetworkLock lock;
      if (s->got.size() == data.size()) break;
    }
    network_loop_turn(&loop, 1000);
  }
  EXPECT_LE(turns, 3);
  NetworkLock lock;
  EXPECT_EQ(s->got.size(), data.size());
  delete s;
  close(peer);
}

TEST(TcpSocket, AHeldSocketOutlivesItsCloseUntilReleased) {
  bool destroyed = false;
  auto* s = new Collect(&destroyed);
  TcpSocketHold hold(s);
  {
    NetworkLock lock;
    s->disconnect();
  }
  run_turns(3);
  EXPECT_FALSE(destroyed);
  hold.release();
  ASSERT_TRUE(run_until([&] { return destroyed; }));
}

TEST(TcpSocket, ConnectRefusalsCarryTheirCodes) {
  sockaddr_in unused = unused_loopback_port();
  ASSERT_NE(unused.sin_port, 0);
  SockAddr closed = SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&unused));

  struct Case {
    const char* name;
    SockAddr to;
    bool disable_ipv6;
    int32_t error;
  };
  const Case cases[] = {
      {"zero address", SockAddr::from_ip4(0, 80), false, kErrNetUnreach},
      {"port 0", SockAddr::from_ip4(0x7F000001, 0), false, kErrNetUnreach},
      {"IPv6 switched off", SockAddr::parse("[::1]:80"), true, kErrConnAborted},
      {"nobody listens", closed, false, kErrConnRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigScope config([&](NetworkConfig& n) { n.disable_ipv6 = c.disable_ipv6; });
    auto* s = new Collect;
    {
      NetworkLock lock;
      s->connect(c.to);
    }
    ASSERT_TRUE(run_until([&] { return s->error() != 0; }));
    NetworkLock lock;
    EXPECT_EQ(s->error(), c.error);
    EXPECT_EQ(s->state(), kTcpIdle);  // a failed connect returns to idle
    EXPECT_FALSE(s->connected);
    delete s;
  }
}

TEST(TcpSocket, TheLocalPortRangeMovesOnWhenAPortIsTaken) {
  // Three consecutive loopback ports that are free now; the first gets a
  // listener. Outgoing connections bind the loopback address too, so the
  // ports probed are the ones they take.
  uint16_t base = 0;
  for (uint16_t p = 41000; p < 60000 && !base; p += 7) {
    bool all_free = true;
    for (int i = 0; i < 3 && all_free; i++) {
      int fd = -1;
      os_socket(kOsFamilyV4, true, &fd);
      SockAddr at = SockAddr::from_ip4(0x7F000001, static_cast<uint16_t>(p + i));
      sockaddr_storage ss;
      uint32_t len = at.to_sockaddr(&ss);
      all_free = os_bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
      close(fd);
    }
    if (all_free) base = p;
  }
  ASSERT_NE(base, 0);
  Listener taken([] { return new Echo; });
  ASSERT_TRUE(taken.open(SockAddr::from_ip4(0x7F000001, base)));
  ASSERT_EQ(taken.listening_port(), base);
  Listener server([] { return new Echo; });
  ASSERT_TRUE(server.open());

  struct Case {
    const char* name;
    uint16_t max_port;
    int32_t error;       // 0: connects
    uint16_t from_port;  // when it connects
  };
  const Case cases[] = {
      {"next port in the range", static_cast<uint16_t>(base + 2), 0, static_cast<uint16_t>(base + 1)},
      {"no range", 0, kErrAddrInUse, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigScope config([&](NetworkConfig& n) {
      n.bind_address = SockAddr::from_ip4(0x7F000001, base);
      n.outgoing_max_port = c.max_port;
    });
    auto* s = new Collect;
    {
      NetworkLock lock;
      s->connect(server.address());
    }
    ASSERT_TRUE(run_until([&] { return s->connected || s->error(); }));
    NetworkLock lock;
    EXPECT_EQ(s->error(), c.error);
    if (!c.error) {
      EXPECT_EQ(s->local_port(), c.from_port);
      EXPECT_EQ(s->get_local_addr().port, c.from_port);
    }
    delete s;
  }
}

namespace {

// Adds 1 to every byte on the way out and takes it off on the way in; a
// status set by the test decides what happens to later bytes.
class ShiftHandler : public EncryptHandler {
 public:
  ShiftHandler() : EncryptHandler(nullptr) {}
  const char* GetName() const override { return "SHIFT"; }
  void Encrypt(const uint8_t* bytes, size_t len, EncryptSocket* socket, bool hand_over) override {
    std::string out(reinterpret_cast<const char*>(bytes), len);
    if (hand_over) delete[] bytes;
    for (char& c : out) c = static_cast<char>(c + 1);
    socket->write_raw(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  }
  bool Handshake(EncryptSocket*) override { return true; }
  const uint8_t* Decrypt(const uint8_t* bytes, size_t* len, EncryptSocket*) override {
    if (fail_with) {
      status_ = fail_with;
      *len = 0;
      return nullptr;
    }
    plain_.assign(reinterpret_cast<const char*>(bytes), *len);
    for (char& c : plain_) c = static_cast<char>(c - 1);
    return reinterpret_cast<const uint8_t*>(plain_.data());
  }
  int32_t fail_with = 0;

 private:
  std::string plain_;
};

}  // namespace

TEST(TcpSocket, TheEncryptionHandlerCarriesEveryByteAndItsStatusDecides) {
  struct Case {
    const char* name;
    int32_t status;
    int32_t state;
    int32_t error;
  };
  const Case cases[] = {
      {"working", 0, kTcpConnected, 0},
      // The peer side is over: once nothing is left the loop aborts it.
      {"certificate refused ends as a remote close", kEncryptNoCertificate, kTcpRemoteClosed, kErrConnAborted},
      {"TLS failure aborts", kEncryptTlsFailure, kTcpConnected, kErrConnAborted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int peer = -1;
    Collect* s = attach_pair(&peer, new Collect);
    auto* h = new ShiftHandler;
    {
      NetworkLock lock;
      s->set_encryption_handler(std::unique_ptr<EncryptHandler>(h));
      EXPECT_STREQ(s->get_encryption_name(), "SHIFT");
      s->write("abc", 3);
      h->fail_with = c.status;
    }
    EXPECT_EQ(read_all(peer, 3), "bcd");
    ASSERT_EQ(send(peer, "IBM", 3, 0), 3);
    ASSERT_TRUE(run_until([&] { return !s->got.empty() || s->error() || s->state() != kTcpConnected; }));
    {
      NetworkLock lock;
      EXPECT_EQ(s->got, c.status ? "" : "HAL");
      EXPECT_EQ(s->state(), c.state);
      EXPECT_EQ(s->error(), c.error);
      delete s;
    }
    close(peer);
  }
  NetworkLock lock;
  Collect plain;
  EXPECT_STREQ(plain.get_encryption_name(), "None");
}

// The classic peer header: the byte 19 and "Corvenloft protocol".
const std::string kClassic = std::string(1, '\x13') + "Corvenloft protocol";
const char kRequest[] = "GET /gui/ HTTP/1.1\r\nHost: 127.0.0.1:8888\r\nAccept: */*\r\n\r\n";

TEST(TcpSocket, DetectionOfAcceptedConnections) {
  struct Case {
    const char* name;
    std::string bytes;
    int32_t state;
    const char* got;
  };
  const Case cases[] = {
      {"the classic header is dropped", kClassic + "x", kTcpClosed, ""},
      // Decided only at 48 bytes, the length of the shortest hello.
      {"an HTTP request passes whole", kRequest, kTcpConnected, kRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int peer = -1;
    bool destroyed = false;
    Collect* s = new Collect(&destroyed);
    s->set_detection_mode(DETECT_NEED_MORE);  // an accepted connection of the peer port
    attach_pair(&peer, s);
    TcpSocketHold hold(s);  // keep a disconnected socket around to look at
    // In two pieces: the first alone does not decide.
    ASSERT_EQ(send(peer, c.bytes.data(), 10, 0), 10);
    run_turns(3);
    {
      NetworkLock lock;
      EXPECT_EQ(s->state(), kTcpConnected);
      EXPECT_EQ(s->got, "");
      EXPECT_EQ(s->detection_mode(), DETECT_NEED_MORE);
    }
    ASSERT_EQ(send(peer, c.bytes.data() + 10, c.bytes.size() - 10, 0), static_cast<ssize_t>(c.bytes.size() - 10));
    ASSERT_TRUE(run_until([&] { return s->state() != kTcpConnected || !s->got.empty(); }));
    {
      NetworkLock lock;
      EXPECT_EQ(s->state(), c.state);
      EXPECT_EQ(s->got, c.got);
    }
    hold.release();
    if (c.state == kTcpClosed) {
      EXPECT_TRUE(run_until([&] { return destroyed; }));
    }
    if (!destroyed) {
      NetworkLock lock;
      delete s;
    }
    close(peer);
  }
}

TEST(TcpSocket, UndecidedDetectionTimesOutAfterThirtySeconds) {
  int peer = -1;
  Collect* s = new Collect;
  s->set_detection_mode(DETECT_NEED_MORE);
  attach_pair(&peer, s);
  ASSERT_EQ(send(peer, "GET", 3, 0), 3);
  ASSERT_TRUE(run_until([&] { return s->idle_countdown() == 30; }));
  {
    FakeClock clock;
    NetworkLoopClock loop;
    network_loop_clock_start(&loop);
    for (int second = 1; second <= 29; second++) {
      clock.advance_ms(1000);
      network_loop_turn(&loop, 0);
    }
    {
      NetworkLock lock;
      EXPECT_EQ(s->error(), 0);
      EXPECT_EQ(s->got, "");  // the undecided bytes are kept back
    }
    clock.advance_ms(1000);
    network_loop_turn(&loop, 0);
  }
  NetworkLock lock;
  EXPECT_EQ(s->error(), kErrTimedOut);
  delete s;
  close(peer);
}
