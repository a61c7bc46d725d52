// The proxy client against tiny loopback proxies written here: each accepts
// one connection on a thread of its own, checks the request bytes, answers
// as scripted and then echoes (standing in for the far end). Framed sockets
// reach a non-local address through them; host-text forms are driven
// through the step function directly.
#include "net/ProxyClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/SyncSocket.h"
#include "tests/net/net_support.h"

using nettest::ConfigScope;
using nettest::Framed;
using nettest::Listener;
using nettest::run_turns;
using nettest::run_until;

namespace {

// Blocking helpers for the proxy's side; each gives up after 5 s.
std::string read_n(int fd, size_t n) {
  // Stops early on close, error or the proxy's receive timeout, and then returns fewer than n
  // bytes.
  std::string s;
  char c;
  while (s.size() < n && recv(fd, &c, 1, 0) == 1) s.push_back(c);
  return s;
}

// Reads one byte at a time so that nothing past `end` is consumed. Whatever follows stays in the
// socket for the echo loop.
std::string read_through(int fd, const std::string& end) {
  std::string s;
  char c;
  while (recv(fd, &c, 1, 0) == 1) {
    s.push_back(c);
    if (s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0) break;
  }
  return s;
}

// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. The result is ignored.
void write_all(int fd, const std::string& s) { send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Each value is stored as one char, so only 0 to 255 are meant.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// A four-byte big-endian length prefix with only the low byte set, which holds for bodies up to
// 255 bytes.
std::string frame(const std::string& body) { return bytes({0, 0, 0, static_cast<int>(body.size())}) + body; }

// A proxy for one connection. The script reads the request (recording it)
// and answers; true lets the proxy echo what follows until the end.
class TinyProxy {
 public:
  using Script = std::function<bool(int fd, std::string& seen)>;

  // Binds loopback port 0 so the kernel picks a free port, then reads it back into `port`. It then
  // starts serving at once, so the port is ready before any client connects.
  explicit TinyProxy(Script script) : script_(std::move(script)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd_, 1);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyProxy() { finish(); }
  // Waits for the proxy's end; what it read is then in `seen`.
  void finish() {
    // Joining first means `seen` is complete and serve no longer touches the listening socket. A
    // second call does nothing.
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
  }

  uint16_t port = 0;
  // Written only by the serve thread. Read it after finish.
  std::string seen;

 private:
  void serve() {
    pollfd p = {listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return;  // nobody came: stop by itself
    int fd = accept(listen_fd_, nullptr, nullptr);
    timeval tv = {5, 0};
    // This receive timeout bounds every read in the script and in the echo loop. A silent client
    // therefore ends the thread after 5 s.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Echoes until the client closes, an error occurs or the timeout passes, and then closes the
    // connection.
    if (script_(fd, seen)) {
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
    close(fd);
  }

  Script script_;
  int listen_fd_ = -1;
  std::thread thread_;
};

// 203.0.113.5:4000: outside the local network, so framed sockets use the
// proxy; nothing is ever sent there.
const SockAddr kTarget = SockAddr::from_ip4(0xCB007105, 4000);
// Port 4000 as 0x0F 0xA0, then kTarget's four address bytes: the order a SOCKS4 request uses.
const std::string kTargetBytes = bytes({0x0F, 0xA0, 0xCB, 0x00, 0x71, 0x05});  // port, address

// One end of a socket pair attached to a plain TcpSocket; the test reads
// what it sends and writes what it should receive.
struct Paired {
  // Owned by this struct and deleted in the destructor under the network lock.
  TcpSocket* s = new TcpSocket;
  int peer = -1;
  Paired() {
    int fds[2];
    EXPECT_EQ(os_socketpair(fds), 0);
    NetworkLock lock;
    s->set_detection_mode(DETECT_UNKNOWN);
    s->attach(fds[0]);
    peer = fds[1];
  }
  // The peer is closed before the socket is deleted. Deletion happens under the lock, as for every
  // other socket change here.
  ~Paired() {
    close(peer);
    NetworkLock lock;
    delete s;
  }
  // Two loop turns let queued output reach the pair. The non-blocking read then takes what has
  // arrived and stops when nothing is left.
  std::string sent() {
    run_turns(2);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Waits until the socket has taken in the whole answer, so the next handshake step sees all of
  // it at once.
  void answer(const std::string& bytes) {
    write_all(peer, bytes);
    ASSERT_TRUE(run_until([&] { return s->consumable() >= bytes.size(); }));
  }
};

}  // namespace

TEST(ProxyClient, FramedSocketsReachTheirTargetThroughEachKindOfProxy) {
  // The far end's first message, sent right after a successful reply in the same write. The client
  // must take only the reply as the proxy's and pass this on as a message.
  const std::string trailer = frame("from proxy");
  const std::string greeting = bytes({5, 1, 0});
  const std::string greeting_auth = bytes({5, 2, 0, 2});
  // Sub-negotiation version 1, then the user and the password, each after its length byte.
  const std::string creds = bytes({1, 3}) + "bob" + bytes({6}) + "s3cret";
  const std::string v4_request = bytes({5, 1, 0, 1, 0xCB, 0x00, 0x71, 0x05, 0x0F, 0xA0});
  const std::string ok5 = bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80});
  const std::string socks4_request = bytes({4, 1}) + kTargetBytes;
  const std::string ok4 = bytes({0, 90, 0, 0, 0, 0, 0, 0});

  // A SOCKS5 proxy: the method it picks, whether the password is right, and
  // its reply to the request (the far end's first message follows a good
  // one in the same segment: only the reply belongs to the proxy).
  auto socks5 = [&](int method, bool creds_ok, std::string reply) -> TinyProxy::Script {
    // Reads the three-byte greeting, and one byte more when the greeting offers two methods. It
    // then answers with `method`; 0xFF ends the exchange.
    return [=](int fd, std::string& seen) {
      seen = read_n(fd, 3);
      if (seen == greeting_auth.substr(0, 3)) seen += read_n(fd, 1);
      write_all(fd, bytes({5, method}));
      if (method == 0xFF) return false;
      if (method == 2) {
        // For "bob"/"s3cret": two bytes give {1,3}; then 3+1 bytes read "bob" and the password
        // length 6; then 6 bytes read "s3cret".
        seen += read_n(fd, 2);
        seen += read_n(fd, static_cast<uint8_t>(seen.back()) + 1u);
        seen += read_n(fd, static_cast<uint8_t>(seen.back()));
        write_all(fd, bytes({1, creds_ok ? 0 : 1}));
        if (!creds_ok) return false;
      }
      // The request is a fixed 10 bytes because the target is IPv4.
      seen += read_n(fd, 10);
      write_all(fd, reply + (reply == ok5 ? trailer : ""));
      return reply == ok5;
    };
  };
  // The request size is fixed per case: 9 is the 8-byte header plus the NUL of an empty user id,
  // and 12 adds "bob".
  auto socks4 = [&](size_t request_size, std::string reply) -> TinyProxy::Script {
    return [=](int fd, std::string& seen) {
      seen = read_n(fd, request_size);
      write_all(fd, reply + (reply == ok4 ? trailer : ""));
      return reply == ok4;
    };
  };
  auto http = [&](std::string reply) -> TinyProxy::Script {
    return [=](int fd, std::string& seen) {
      seen = read_through(fd, "\r\n\r\n");
      // Any reply with " 200 " counts as success. Only then does the trailer follow and the echo
      // start.
      bool ok = reply.find(" 200 ") != std::string::npos;
      write_all(fd, reply + (ok ? trailer : ""));
      return ok;
    };
  };

  struct Case {
    const char* name;
    int32_t type;
    bool auth;
    TinyProxy::Script script;
    std::string want_request;
    int32_t result;  // 0: the connection works
  };
  // A user id or password is sent only when auth is set. After a refused password or method, the
  // request is never sent. An HTTP status comes back as itself minus kProxyHttpStatusBase.
  const Case cases[] = {
      {"SOCKS4", 1, false, socks4(9, ok4), socks4_request + std::string(1, '\0'), 0},
      {"SOCKS4 with a user id", 1, true, socks4(12, ok4), socks4_request + std::string("bob\0", 4), 0},
      {"SOCKS4 refusal", 1, false, socks4(9, bytes({0, 91, 0, 0, 0, 0, 0, 0})), socks4_request + std::string(1, '\0'),
       kProxyBadSocks4Reply2},
      {"SOCKS5 without authentication", 2, false, socks5(0, true, ok5), greeting + v4_request, 0},
      {"SOCKS5 with user and password", 2, true, socks5(2, true, ok5), greeting_auth + creds + v4_request, 0},
      {"SOCKS5 wrong password", 2, true, socks5(2, false, ""), greeting_auth + creds, kProxyBadCredentials},
      {"SOCKS5 no acceptable method", 2, false, socks5(0xFF, true, ""), greeting, kProxyAuthRequired},
      {"SOCKS5 refused by the far end", 2, false, socks5(0, true, bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})),
       greeting + v4_request, kProxyRefused},
      {"HTTP CONNECT", 3, false, http("HTTP/1.0 200 Connection established\r\nVia: tiny\r\n\r\n"),
       "CONNECT 203.0.113.5:4000 HTTP/1.0\r\n\r\n", 0},
      {"HTTP CONNECT with credentials", 3, true, http("HTTP/1.1 200 OK\r\n\r\n"),
       "CONNECT 203.0.113.5:4000 HTTP/1.0\r\nProxy-Authorization: Basic Ym9iOnMzY3JldA==\r\n\r\n", 0},
      {"HTTP CONNECT needs authentication", 3, false, http("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"),
       "CONNECT 203.0.113.5:4000 HTTP/1.0\r\n\r\n", 407 - kProxyHttpStatusBase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new proxy and configuration for each case, both undone at the end of the iteration.
    TinyProxy proxy(c.script);
    ConfigScope config([&](NetworkConfig& n) {
      n.proxy_type = c.type;
      n.proxy_host = "127.0.0.1";
      n.proxy_port = proxy.port;
      n.proxy_auth = c.auth;
      n.proxy_username = "bob";
      n.proxy_password = "s3cret";
    });
    auto* s = new Framed;
    TcpSocketHold hold(s);  // a refused socket closes itself: keep it to look at
    s->Connect(kTarget, kTransportTcp);
    s->SendMessage("hello", 5);  // waits for the proxy handshake
    // On success two messages arrive: the trailer, then "hello" echoed back. This shows "hello"
    // was held until the handshake ended. A refusal instead ends with the socket closed.
    ASSERT_TRUE(run_until([&] { return s->messages.size() == 2 || s->state() == kTcpClosed; }));
    {
      NetworkLock lock;
      EXPECT_EQ(s->proxy_result(), c.result);
      if (c.result == 0) {
        EXPECT_EQ(s->messages, (std::vector<std::string>{"from proxy", "hello"}));
      } else {
        EXPECT_EQ(s->error(), kErrConnRefused);
        EXPECT_EQ(s->state(), kTcpClosed);
      }
    }
    // After the close, two turns let it reach the proxy, whose echo loop then ends. Only after
    // finish joins the thread is `seen` read.
    s->Close();
    hold.release();
    run_turns(2);
    proxy.finish();
    EXPECT_EQ(proxy.seen, c.want_request);
  }
  EXPECT_STREQ(get_proxy_error_text(407 - kProxyHttpStatusBase), "Error code: HTTP 407");
  EXPECT_STREQ(get_proxy_error_text(kProxyRefused), "Connection Refused");
  EXPECT_STREQ(get_proxy_error_text(kProxyAuthRequired), "Authentication Required");
}

TEST(ProxyClient, RequestsCarryTheTargetAsTheProtocolWantsIt) {
  const std::string long_host(300, 'a');
  const std::string v4_connect = bytes({5, 1, 0, 1, 0xCB, 0x00, 0x71, 0x05, 0x0F, 0xA0});
  struct Case {
    const char* name;
    int32_t type;
    bool auth;
    bool resolve;
    const char* host;
    std::string want;
    int32_t result;
  };
  const Case cases[] = {
      {"SOCKS4a", 1, false, true, "files.example.com",
       bytes({4, 1, 0x0F, 0xA0, 0, 0, 0, 1, 0}) + std::string("files.example.com\0", 18), 3},
      {"SOCKS4 without resolving sends the address", 1, false, false, "files.example.com",
       bytes({4, 1}) + kTargetBytes + std::string(1, '\0'), 3},
      {"SOCKS4 cannot reach IPv6", 1, false, false, nullptr, "", kProxySocks4Ipv6},
      {"SOCKS5 by name", 2, false, true, "files.example.com",
       bytes({5, 1, 0, 5, 1, 0, 3, 17}) + "files.example.com" + bytes({0x0F, 0xA0}), 5},
      {"SOCKS5: an overlong host is no host", 2, false, true, long_host.c_str(), bytes({5, 1, 0}) + v4_connect, 5},
      {"HTTP by name", 3, false, true, "files.example.com", "CONNECT files.example.com:4000 HTTP/1.0\r\n\r\n", 7},
      {"HTTP: a host with a line break is no host", 3, false, true, "evil\r\nX-Injected: 1",
       "CONNECT 203.0.113.5:4000 HTTP/1.0\r\n\r\n", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigScope config([&](NetworkConfig& n) {
      n.proxy_auth = c.auth;
      n.proxy_resolve = c.resolve;
      n.proxy_username = "bob";
    });
    Paired p;
    // Only the IPv6 case uses an IPv6 target; SOCKS4 stops on it before sending anything.
    SockAddr target = c.result == kProxySocks4Ipv6 ? SockAddr::parse("[2001:db8::1]:4000") : kTarget;
    int step;
    {
      NetworkLock lock;
      // The proxy type minus one is the first step; the return value is the next one. SOCKS4 goes
      // from 0 to 3 and HTTP from 2 to 7, while SOCKS5 goes from 1 to 4, and from 4 to 5 once the
      // method is answered.
      step = p.s->proxy_handshake(c.type - 1, target, c.host, false);
    }
    if (c.type == 2) {
      EXPECT_EQ(step, 4);
      p.answer(bytes({5, 0}));  // the proxy picks "no authentication"
      NetworkLock lock;
      step = p.s->proxy_handshake(step, target, c.host, false);
    }
    EXPECT_EQ(step, c.result);
    // The bytes written by all steps of the case, read at once.
    EXPECT_EQ(p.sent(), c.want);
  }
}

TEST(ProxyClient, RepliesAreReadOnlyAsFarAsTheirProtocolAllows) {
  struct Case {
    const char* name;
    int step;
    std::string reply;
    int result;
    uint64_t left;  // bytes behind the reply stay queued
  };
  const std::string extra = "XYZ";
  // `left` traces how far each reply is read. SOCKS4 reads 8 bytes. A SOCKS5 reply with a name
  // reads 5+4+2=11 bytes, and one with IPv6 reads 4+16+2=22. A reply of 14 bytes is too short, so
  // the step stays 5 and nothing is read. A status with too many digits is judged after its line,
  // leaving the blank line's 2 bytes. A line longer than kProxyMaxLine fails without reading any
  // of it.
  const Case cases[] = {
      {"SOCKS4 reply", 3, bytes({0, 90, 1, 2, 3, 4, 5, 6}) + extra, kProxyReady, 3},
      {"SOCKS5 reply with a name", 5, bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 80}) + extra, kProxyReady, 3},
      {"SOCKS5 reply with IPv6", 5, bytes({5, 0, 0, 4}) + std::string(18, '\1') + extra, kProxyReady, 3},
      {"SOCKS5 reply still short", 5, bytes({5, 0, 0, 4}) + std::string(10, '\1'), 5, 14},
      {"HTTP reply", 7, "HTTP/1.0 200 OK\r\nA: b\r\n\r\n" + extra, kProxyReady, 3},
      {"HTTP status line too short", 7, "HTTP/1.0 200\r\n", kProxyBadConnectReply, 0},
      {"HTTP status of more than three digits", 7, "HTTP/1.0 2000000000 x\r\n\r\n", kProxyBadConnectReply, 2},
      {"HTTP line without end", 7, std::string(kProxyMaxLine + 1, 'h'), kProxyBadConnectReply, kProxyMaxLine + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Paired p;
    p.answer(c.reply);
    NetworkLock lock;
    EXPECT_EQ(p.s->proxy_handshake(c.step, kTarget, nullptr, false), c.result);
    EXPECT_EQ(p.s->consumable(), c.left);
  }
}

// With true, the request after the method answer is UDP ASSOCIATE (command 3) carrying the
// configured bind address and port 0. The address in the reply is recorded: 0x1F 0x90 is port
// 8080.
TEST(ProxyClient, AUdpAssociationRecordsTheAddressTheProxyBound) {
  ConfigScope config([](NetworkConfig& n) { n.bind_address = SockAddr::from_ip4(0x0A000002, 0); });
  Paired p;
  {
    NetworkLock lock;
    EXPECT_EQ(p.s->proxy_handshake(1, kTarget, nullptr, true), 4);
  }
  p.answer(bytes({5, 0}));
  {
    NetworkLock lock;
    EXPECT_EQ(p.s->proxy_handshake(4, kTarget, nullptr, true), 5);
  }
  EXPECT_EQ(p.sent(), bytes({5, 1, 0, 5, 3, 0, 1, 10, 0, 0, 2, 0, 0}));
  p.answer(bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1F, 0x90}));
  NetworkLock lock;
  EXPECT_EQ(p.s->proxy_handshake(5, kTarget, nullptr, true), kProxyReady);
  EXPECT_EQ(p.s->proxy_bound_addr(), SockAddr::from_ip4(0x0A000001, 8080));
}

// Each bad proxy_host closes the socket with kErrNameNotResolved. The watcher accepting nothing
// shows that no connection to the proxy was ever tried.
TEST(ProxyClient, AConfiguredHostThatIsNotAHostNameIsRefusedBeforeAnyProxyStep) {
  Listener watcher([] { return new TcpSocket; });
  ASSERT_TRUE(watcher.open());
  const std::string long_name = std::string(256, 'p') + ".example";
  struct Case {
    const char* name;
    std::string proxy_host;
  };
  const Case cases[] = {
      {"line break", "127.0.0.1\r\nX-Injected: 1"},
      {"longer than 255 bytes", long_name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigScope config([&](NetworkConfig& n) {
      n.proxy_type = kProxyHttpConnect;
      n.proxy_host = c.proxy_host.c_str();
      n.proxy_port = watcher.listening_port();
    });
    auto* s = new Framed;
    TcpSocketHold hold(s);
    s->Connect(kTarget, kTransportTcp);
    ASSERT_TRUE(run_until([&] { return s->state() == kTcpClosed; }));
    {
      NetworkLock lock;
      EXPECT_EQ(s->error(), kErrNameNotResolved);
    }
    hold.release();
    // Nor does a framed socket resolve such a text itself.
    auto* t = new Framed;
    // The same text is also refused when given as a target host, and false comes back at once.
    EXPECT_FALSE(t->ConnectToHost(c.proxy_host.c_str(), 80, kTransportTcp));
    // Two loop turns let anything queued settle before the socket is deleted under the lock.
    run_turns(2);
    NetworkLock lock;
    delete t;
  }
  EXPECT_EQ(watcher.accepted, 0);
}
