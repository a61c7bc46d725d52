// The IPv4 UDP manager behind a SOCKS5 proxy: the tests' small proxy
// answers UDP ASSOCIATE and relays datagrams with their headers. Datagrams
// and a zRT2 connection pass through the relay; the relay's header is read
// only as far as the datagram goes; anything not from the relay is
// dropped; the association starts again after its control connection
// closed, and nothing passes meanwhile.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "net/NetworkConfig.h"
#include "net/Socks5UdpHeader.h"
#include "net/UDPSocketManager.h"
#include "net/ZRT2Engine.h"
#include "net_support.h"
#include "udp_socks_support.h"

using nettest::loopback_socket;
using nettest::run_until;
using nettest::SocksProxy;

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(0x7F000001);
  in.sin_port = htons(port);
  return in;
}

// What the manager's queue delivered to the core's taker.
std::mutex g_mutex;
std::vector<std::pair<SockAddr, std::string>> g_got;
bool collect(const SockAddr& from, const uint8_t* bytes, size_t length) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_got.emplace_back(from, std::string(reinterpret_cast<const char*>(bytes), length));
  return true;
}
size_t got_count() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_got.size();
}

// A manager behind the proxy, with the network settings naming it, and the
// core's taker collecting; everything restored at the end.
class Behind {
 public:
  explicit Behind(const SocksProxy& proxy)
      : saved_config_(network_get_config()), saved_hooks_(udp_get_dispatch_hooks()) {
    network_init();
    NetworkConfig c = saved_config_;
    c.proxy_type = kProxySocks5;
    c.proxy_host = "127.0.0.1";
    c.proxy_port = proxy.port;
    c.proxy_auth = false;
    network_set_config(c);
    UdpDispatchHooks hooks;
    hooks.packet = collect;
    udp_set_dispatch_hooks(hooks);
    saved_zrt2_ = transport_calls(kTransportZrt2);
    transport_register(kTransportZrt2, TransportCalls());
    std::lock_guard<std::mutex> guard(g_mutex);
    g_got.clear();
    m.bind(SockAddr::from_ip4(0x7F000001, 0));
    NetworkLock lock;
    m.set_socks_proxy(network_config());
  }
  ~Behind() {
    {
      NetworkLock lock;
      m.set_socks_proxy(NetworkConfig());
    }
    m.close_socket();
    transport_register(kTransportZrt2, saved_zrt2_);
    udp_set_dispatch_hooks(saved_hooks_);
    network_set_config(saved_config_);
  }
  // Turns the loop (the control connection) and drains the queue.
  bool turn_until(const std::function<bool()>& done, int64_t ms) {
    return run_until(
        [&] {
          NetworkLock lock;
          m.dispatch_datagram();
          return done();
        },
        ms);
  }

  UDPSocketManager m;

 private:
  NetworkConfig saved_config_;
  UdpDispatchHooks saved_hooks_;
  TransportCalls saved_zrt2_;
};

}  // namespace

TEST(UdpSocks, DatagramsPassThroughTheRelayBothWays) {
  SocksProxy proxy;
  Behind behind(proxy);
  ASSERT_TRUE(behind.turn_until([&] { return behind.m.relay_ready(); }, 10000));
  SockAddr relay;
  behind.m.relay_ready(&relay);
  EXPECT_EQ(relay, SockAddr::from_ip4(0x7F000001, proxy.relay_port)) << "the proxy's address for 0.0.0.0";
  uint16_t peer_port = 0;
  int peer = loopback_socket(SOCK_DGRAM, &peer_port);
  EXPECT_EQ(behind.m.send_to("ping", 4, SockAddr::from_ip4(0x7F000001, peer_port), nullptr), 4);
  char b[64];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ASSERT_EQ(recvfrom(peer, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len), 4);
  EXPECT_EQ(std::string(b, 4), "ping");
  EXPECT_EQ(ntohs(from.sin_port), proxy.relay_port) << "sent by the relay";
  // The answer goes to the relay, which names its source.
  sendto(peer, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), len);
  ASSERT_TRUE(behind.turn_until([] { return got_count() == 1; }, 10000));
  EXPECT_EQ(g_got[0].first, SockAddr::from_ip4(0x7F000001, peer_port));
  EXPECT_EQ(g_got[0].second, "pong");
  // A host name too long for the header's length byte is refused.
  std::string long_name(256, 'a');
  EXPECT_EQ(behind.m.send_to("x", 1, SockAddr::from_ip4(0, 9), long_name.c_str()), -1);
  close(peer);
}

TEST(UdpSocks, TheRelaysHeaderIsReadOnlyAsFarAsTheDatagramGoes) {
  SocksProxy proxy;
  Behind behind(proxy);
  ASSERT_TRUE(behind.turn_until([&] { return behind.m.relay_ready(); }, 10000));
  // The proxy learns the client's port from its first datagram.
  uint16_t peer_port = 0;
  int peer = loopback_socket(SOCK_DGRAM, &peer_port);
  behind.m.send_to("hi", 2, SockAddr::from_ip4(0x7F000001, peer_port), nullptr);
  ASSERT_TRUE(run_until([&] { return proxy.relayed.load() == 1; }, 5000));
  // The receive thread stops reading: the test reads each datagram itself.
  behind.m.set_closing();
  auto header = [](uint8_t frag, uint8_t type) {
    std::vector<uint8_t> h = {0, 0, frag, type};
    if (type == 1) h.insert(h.end(), {10, 1, 2, 3, 0x1F, 0x90});
    if (type == 4) h.insert(h.end(), 18, 1);
    if (type == 3) h.insert(h.end(), {3, 'a', 'b', 'c', 0x1F, 0x90});
    return h;
  };
  auto with = [](std::vector<uint8_t> h, const char* payload) {
    h.insert(h.end(), payload, payload + strlen(payload));
    return h;
  };
  // A refused header consumes its datagram and answers -1, which ends the
  // read pass; what is not delivered otherwise answers 0.
  const struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
    bool from_relay;
    int64_t result;
    const char* payload;
  } rows[] = {
      {"an IPv6 source", with(header(0, 4), "six"), true, 0, ""},
      {"a fragment", with(header(1, 1), "frag"), true, -1, ""},
      {"a host name source", with(header(0, 3), "name"), true, -1, ""},
      {"an unknown address type", with(header(0, 7), "seven"), true, -1, ""},
      {"cut inside the address", {0, 0, 0, 1, 10, 1}, true, -1, ""},
      {"cut inside a host name", {0, 0, 0, 3, 200, 'a'}, true, -1, ""},
      {"no payload", header(0, 1), true, 0, ""},
      {"an IPv4 source", with(header(0, 1), "good"), true, 4, "good"},
      {"not from the relay", with(header(0, 1), "spoof"), false, 0, ""},
      {"the last", with(header(0, 1), "last"), true, 4, "last"},
  };
  sockaddr_in to = loopback(behind.m.bound_address().port);
  for (const Row& r : rows) {
    if (r.from_relay)
      proxy.send_raw(r.bytes);
    else
      sendto(peer, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  size_t next = 0;
  run_until(
      [&] {
        uint8_t buffer[UDPSocketManager::kReadSize];
        SockAddr from;
        int error = 0;
        int64_t n;
        while (next < std::size(rows) &&
               ((n = behind.m.recv_from(buffer, sizeof buffer, &from, &error)) != -1 || error != EAGAIN)) {
          const Row& r = rows[next++];
          SCOPED_TRACE(r.what);
          EXPECT_EQ(n, r.result);
          if (n == -1) {
            EXPECT_EQ(error, EBADMSG);
          }
          if (n > 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n)), r.payload);
            EXPECT_EQ(from, SockAddr::from_ip4(0x0A010203, 0x1F90));
          }
          if (next == std::size(rows)) return true;
        }
        return false;
      },
      10000);
  EXPECT_EQ(next, std::size(rows));
  close(peer);
}

TEST(UdpSocks, TheAssociationStartsAgainAfterItsControlConnectionCloses) {
  SocksProxy proxy;
  Behind behind(proxy);
  ASSERT_TRUE(behind.turn_until([&] { return behind.m.relay_ready(); }, 10000));
  proxy.close_control();
  ASSERT_TRUE(behind.turn_until([&] { return !behind.m.relay_ready(); }, 10000));
  // Meanwhile nothing leaves and nothing comes in.
  EXPECT_EQ(behind.m.send_to("x", 1, SockAddr::from_ip4(0x7F000001, proxy.relay_port), nullptr), -1);
  ASSERT_TRUE(behind.turn_until([&] { return behind.m.relay_ready(); }, 20000));
  EXPECT_EQ(proxy.associations.load(), 2);
}

TEST(UdpSocks, AZrt2ConnectionRunsThroughTheRelay) {
  SocksProxy proxy;
  Behind behind(proxy);
  ASSERT_TRUE(behind.turn_until([&] { return behind.m.relay_ready(); }, 10000));
  // Two engines of the test's own: one behind the proxy, one on a plain
  // socket; each side's datagrams are handed to its engine.
  struct Side {
    ZRT2Context* ctx = zrt2_create_context();
    ZRT2Socket* socket = nullptr;
    std::string received;
    int sock = -1;  // the plain side's socket
    UDPSocketManager* m = nullptr;
    ~Side() { zrt2_destroy_context(ctx); }
  } a, b;
  uint16_t b_port = 0;
  b.sock = loopback_socket(SOCK_DGRAM, &b_port);
  a.m = &behind.m;
  for (Side* s : {&a, &b}) {
    s->ctx->userdata = s;
    zrt2_set_callback(s->ctx, kZrtSendTo, [](ZrtCallbackArgs* x) -> uint64_t {
      auto* side = static_cast<Side*>(static_cast<ZRT2Context*>(x->context)->userdata);
      SockAddr to = SockAddr::from_sockaddr(x->address);
      if (side->m)
        side->m->send_to(x->buf, static_cast<size_t>(x->length), to, nullptr);
      else
        sendto(side->sock, x->buf, static_cast<size_t>(x->length), 0, x->address, x->address_len);
      return 0;
    });
    zrt2_set_callback(s->ctx, kZrtOnAccept, [](ZrtCallbackArgs* x) -> uint64_t {
      static_cast<Side*>(static_cast<ZRT2Context*>(x->context)->userdata)->socket = static_cast<ZRT2Socket*>(x->socket);
      return 0;
    });
    zrt2_set_callback(s->ctx, kZrtOnRead, [](ZrtCallbackArgs* x) -> uint64_t {
      static_cast<Side*>(static_cast<ZRT2Context*>(x->context)->userdata)
          ->received.append(reinterpret_cast<const char*>(x->buf), static_cast<size_t>(x->length));
      return 0;
    });
  }
  // A's datagrams come to its taker from B's address.
  static Side* g_a;
  g_a = &a;
  UdpDispatchHooks hooks;
  hooks.packet = [](const SockAddr& from, const uint8_t* bytes, size_t length) {
    struct sockaddr_storage ss;
    uint32_t len = from.to_sockaddr(&ss);
    return zrt2_process_udp(g_a->ctx, bytes, length, reinterpret_cast<sockaddr*>(&ss), len) == 1;
  };
  udp_set_dispatch_hooks(hooks);
  a.socket = zrt2_create_socket(a.ctx);
  sockaddr_in to = loopback(b_port);
  ASSERT_EQ(zrt2_connect(a.socket, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::string data(100000, 'z');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i % 251);
  size_t written = 0;
  bool done = behind.turn_until(
      [&] {
        uint8_t buf[9000];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n;
        while ((n = recvfrom(b.sock, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len)) > 0)
          zrt2_process_udp(b.ctx, buf, static_cast<size_t>(n), reinterpret_cast<sockaddr*>(&from), len);
        zrt2_check_timeouts(a.ctx);
        zrt2_check_timeouts(b.ctx);
        if (a.socket->state == kZrtConnected && written < data.size()) {
          int64_t k = zrt2_write(a.socket, data.data() + written, data.size() - written);
          if (k > 0) written += static_cast<size_t>(k);
        }
        return b.received.size() >= data.size();
      },
      30000);
  ASSERT_TRUE(done) << b.received.size();
  EXPECT_TRUE(b.received == data);
  ASSERT_NE(b.socket, nullptr);
  EXPECT_EQ(b.socket->addr.port, proxy.relay_port) << "B sees the relay";
  close(b.sock);
}
