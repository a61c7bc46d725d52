// What strangers on the UDP port can make the zRT transports send and hold
// before they have shown who they are. A sender that never reads (its
// packets built from the wire format on a plain UDP socket) opens a
// connection and sends empty data packets far ahead of the next expected
// one, each twice with acknowledgement numbers half the number space apart:
// what goes back to its address stays within three times what it sent.
// Strangers of several loopback addresses that do read open connections and
// fill them with data behind a gap: what the transport holds for each stays
// within the small receive buffer of a connection whose peer is not yet
// authenticated, and once the owner has authenticated the peer the buffer is
// the full one and an honest transfer completes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "net/UDPSocketManager.h"
#include "net/VirtualSocket.h"
#include "net/ZRT2Engine.h"
#include "net/ZRT2Socket.h"
#include "net/ZRT2Transport.h"
#include "net/ZRTEngine.h"
#include "net/ZRTSocket.h"
#include "net/ZRTTransport.h"
#include "net_support.h"

using nettest::Collect;
using nettest::run_until;

namespace {

// ---------------------------------------------------------------------------
// Both transports on a loopback manager; the accepted connections collect
// (the last one is kept).

Collect* g_accepted = nullptr;
// Every accepted connection, held until the scope disconnects it.
std::vector<TcpSocket*> g_accepted_all;
// Whether accepted connections read what arrives; when not, they hold it.
bool g_accepted_read = true;

// A connection whose protocol reads nothing yet.
class Unread : public TcpSocket {
 public:
  Unread() { set_detection_mode(DETECT_UNKNOWN); }
};

template <int32_t Kind>
void accept_collect(std::unique_ptr<VirtualSocket> carrier, const SockAddr&) {
  TcpSocket* s;
  if (g_accepted_read) {
    s = g_accepted = new Collect;
  } else {
    s = new Unread;
  }
  carrier->set_socket(s);
  s->attach_carrier(std::move(carrier), transport_socket_flag(Kind));
  s->add_hold();
  g_accepted_all.push_back(s);
}

// Bytes each transport handed to the UDP port for one address (its
// context's send callback, wrapped).
struct Outgoing {
  ZrtCallback zrt = nullptr, zrt2 = nullptr;
  sockaddr_in watched{};
  uint64_t bytes = 0;
  bool to_watched(const ZrtCallbackArgs* a) const {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->address);
    return in && in->sin_family == AF_INET && in->sin_port == watched.sin_port &&
           in->sin_addr.s_addr == watched.sin_addr.s_addr;
  }
};
Outgoing g_out;

uint64_t count_zrt(ZrtCallbackArgs* a) {
  if (g_out.to_watched(a)) g_out.bytes += a->length;
  return g_out.zrt(a);
}
uint64_t count_zrt2(ZrtCallbackArgs* a) {
  if (g_out.to_watched(a)) g_out.bytes += a->length;
  return g_out.zrt2(a);
}

class TransportsScope {
 public:
  TransportsScope() : saved_(transport_calls(kTransportZrt)), saved2_(transport_calls(kTransportZrt2)) {
    network_init();
    udp_make_managers();
    NetworkLock lock;
    udp_manager_v4()->bind(SockAddr::from_ip4(0x7F000001, 0));
    TransportCalls calls = zrt_transport_calls();
    calls.accept_carried = accept_collect<kTransportZrt>;
    transport_register(kTransportZrt, calls);
    TransportCalls calls2 = zrt2_transport_calls();
    calls2.accept_carried = accept_collect<kTransportZrt2>;
    transport_register(kTransportZrt2, calls2);
    ZRTContext* c1 = zrt_transport_context();
    ZRT2Context* c2 = zrt2_transport_context();
    g_out = Outgoing();
    g_out.zrt = c1->callbacks[kZrtSendTo];
    g_out.zrt2 = c2->callbacks[kZrtSendTo];
    zrt_set_callback(c1, kZrtSendTo, count_zrt);
    zrt2_set_callback(c2, kZrtSendTo, count_zrt2);
  }
  ~TransportsScope() {
    finish();
    {
      NetworkLock lock;
      zrt_set_callback(zrt_transport_context(), kZrtSendTo, g_out.zrt);
      zrt2_set_callback(zrt2_transport_context(), kZrtSendTo, g_out.zrt2);
    }
    transport_register(kTransportZrt, saved_);
    transport_register(kTransportZrt2, saved2_);
  }
  SockAddr address() const { return udp_manager_v4()->bound_address(); }

  // Closes the accepted connections and waits until the transports have
  // let every connection go, before the next test looks at them.
  void finish() {
    {
      NetworkLock lock;
      for (TcpSocket* s : g_accepted_all) {
        s->disconnect();
        s->release_hold();
      }
      g_accepted_all.clear();
    }
    EXPECT_TRUE(run_until(
        [] { return zrt_transport_context()->sockets.count() == 0 && zrt2_transport_context()->sockets.empty(); },
        10000));
  }

 private:
  TransportCalls saved_, saved2_;
};

// ---------------------------------------------------------------------------
// A stranger: a plain UDP socket of a loopback address that sends packets
// built here from the wire format and reads nothing.

class Stranger {
 public:
  Stranger(uint32_t ip, const SockAddr& to) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(ip);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    socklen_t len = sizeof in;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len);
    address = in;
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(0x7F000001);
    to_.sin_port = htons(to.port);
  }
  ~Stranger() { close(fd_); }

  // Ends the connections it opened with the RESETs it was given. (Its
  // socket stays open until the transports have let the connections go: an
  // unreachable report for a closed port would cost the next datagram the
  // UDP port sends, whoever it is for.)
  void leave() { send(farewells); }

  // Sends the datagrams and turns the loop until the transports took them.
  void send(const std::vector<std::vector<uint8_t>>& datagrams) {
    UDPSocketManager* m = udp_manager_v4();
    const uint64_t expect = m->received() + datagrams.size();
    for (const auto& d : datagrams) {
      ASSERT_EQ(sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_),
                static_cast<ssize_t>(d.size()));
      bytes_in += d.size();
    }
    ASSERT_TRUE(run_until([&] { return m->received() >= expect && m->queued() == 0; }, 10000));
  }

  // The next acknowledgement that comes back for connection `id` (ten
  // seconds at most); empty if none.
  std::vector<uint8_t> receive_ack(uint16_t id) {
    std::vector<uint8_t> b(8192);
    size_t got = 0;
    run_until(
        [&] {
          ssize_t n;
          while ((n = recv(fd_, b.data(), b.size(), MSG_DONTWAIT)) >= 0)
            if (n >= 4 && b[0] >> 4 == 2 && (b[2] << 8 | b[3]) == id) {
              got = static_cast<size_t>(n);
              return true;
            }
          return false;
        },
        10000);
    b.resize(got);
    return b;
  }

  sockaddr_in address{};
  uint64_t bytes_in = 0;  // what the transports received from it
  std::vector<std::vector<uint8_t>> farewells;

 private:
  int fd_ = -1;
  sockaddr_in to_{};
};

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<uint16_t>(v));
}

// zRT2: type and version 3, flags, connection id, 32-bit sequence and
// acknowledgement numbers.
std::vector<uint8_t> zrt2_packet(uint8_t type, uint16_t connid, uint32_t seq, uint32_t ack) {
  std::vector<uint8_t> b(12);
  b[0] = static_cast<uint8_t>(type << 4 | 3);
  put16(b, 2, connid);
  put32(b, 4, seq);
  put32(b, 8, ack);
  return b;
}

// Version 1: type and version 1, extension, connection id, timestamp and
// its difference, window, 16-bit sequence and acknowledgement numbers.
[[maybe_unused]] std::vector<uint8_t> zrt_packet(uint8_t type, uint16_t connid, uint16_t seq, uint16_t ack) {
  std::vector<uint8_t> b(20);
  b[0] = static_cast<uint8_t>(type << 4 | 1);
  put16(b, 2, connid);
  put32(b, 12, 0x100000);
  put16(b, 16, seq);
  put16(b, 18, ack);
  return b;
}

uint16_t get16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(get16(b, at)) << 16 | get16(b, at + 2);
}

constexpr uint8_t kData = 0, kReset = 3, kSyn = 4;

// The receive buffer of the transport's connection under a socket.
size_t receive_buffer_of(TcpSocket* socket, int32_t kind) {
  NetworkLock lock;
  size_t found = 0;
  auto match = [&](auto* s) {
    if (s->userdata == socket->carrier()) found = static_cast<size_t>(s->opt_rcvbuf);
  };
  if (kind == kTransportZrt)
    zrt_transport_context()->sockets.for_each([&](ZRTSocket* s) { match(s); });
  else
    for (auto& [key, s] : zrt2_transport_context()->sockets) match(s);
  return found;
}

// What the transport holds for the connections of one address: data behind
// a gap, and data in order that the socket layer has not consumed.
size_t held_for(const sockaddr_in& from, int32_t kind) {
  NetworkLock lock;
  const ZRTAddr addr = ZRTAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&from), sizeof from);
  size_t held = 0;
  auto add = [&](auto* s) {
    if (!(s->addr == addr)) return;
    held += s->reorder.bytes();
    auto* carrier = static_cast<VirtualSocket*>(s->userdata);
    if (carrier && carrier->socket()) held += carrier->socket()->received_size();
  };
  if (kind == kTransportZrt)
    zrt_transport_context()->sockets.for_each([&](ZRTSocket* s) { add(s); });
  else
    for (auto& [key, s] : zrt2_transport_context()->sockets) add(s);
  return held;
}

}  // namespace

TEST(ZRTStrangers, WhatGoesBackBeforeTheSenderShowsItReceivesStaysWithinThreeTimesWhatCame) {
  TransportsScope scope;
  Stranger stranger(0x7F000010, scope.address());
  g_out.watched = stranger.address;
  // A SYN, and right behind it (the connection would measure a round trip
  // of next to nothing) empty data packets numbered further and further
  // ahead of the next expected one, up to 60,000, each sent twice with
  // acknowledgement numbers half the number space apart: one of the two
  // falls in any half-open check.
  const uint16_t id = 0x1234;
  const uint32_t first = 1000;
  std::vector<std::vector<uint8_t>> batch = {zrt2_packet(kSyn, id, first, 0)};
  stranger.farewells.push_back(zrt2_packet(kReset, id + 1, 0, 0));
  for (uint32_t i = 1; i <= 2000; i++) {
    batch.push_back(zrt2_packet(kData, id + 1, first + 30 * i, 0x11111111u));
    batch.push_back(zrt2_packet(kData, id + 1, first + 30 * i, 0x91111111u));
    if (i % 5) continue;
    stranger.send(batch);
    if (HasFatalFailure()) return;
    batch.clear();
  }
  // What is still due (acknowledgements paced by time) goes out.
  nettest::run_turns(20);
  printf("%llu bytes in, %llu bytes out\n", static_cast<unsigned long long>(stranger.bytes_in),
         static_cast<unsigned long long>(g_out.bytes));
  EXPECT_LE(g_out.bytes, 3 * stranger.bytes_in);
  stranger.leave();
  scope.finish();
}

TEST(ZRTStrangers, WhatStrangersFillBehindAGapStaysWithinASmallBufferUntilTheirPeerIsAuthenticated) {
  struct Case {
    const char* what;
    int32_t kind;
    // A packet of the stranger's connection (id: its receive id at the
    // other end), and where the acknowledgement number sits in it.
    std::vector<uint8_t> (*packet)(uint8_t type, uint16_t id, uint32_t seq, uint32_t ack);
    size_t seq_at, header;
    bool gap;
  };
  auto zrt2 = [](uint8_t type, uint16_t id, uint32_t seq, uint32_t ack) { return zrt2_packet(type, id, seq, ack); };
  auto zrt = [](uint8_t type, uint16_t id, uint32_t seq, uint32_t ack) {
    return zrt_packet(type, id, static_cast<uint16_t>(seq), static_cast<uint16_t>(ack));
  };
  // Behind a gap (the next expected packet left out), or in order to a
  // connection whose protocol has read nothing yet.
  const Case cases[] = {
      {"zRT2, behind a gap", kTransportZrt2, zrt2, 4, 12, true},
      {"zRT2, in order and unread", kTransportZrt2, zrt2, 4, 12, false},
      {"zRT, behind a gap", kTransportZrt, zrt, 16, 20, true},
      {"zRT, in order and unread", kTransportZrt, zrt, 16, 20, false},
  };
  // Three addresses, four connections each, 200 packets of 1000 bytes in
  // each (zRT keeps up to 1023 packets ahead).
  const int addresses = 3, connections = 4, packets = 200;
  const size_t payload = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransportsScope scope;
    g_accepted_read = c.gap;
    size_t overall = 0;
    std::vector<std::unique_ptr<Stranger>> strangers;
    for (int a = 0; a < addresses; a++) {
      strangers.push_back(std::make_unique<Stranger>(0x7F000020 + static_cast<uint32_t>(a), scope.address()));
      Stranger& stranger = *strangers.back();
      for (int k = 0; k < connections; k++) {
        const uint16_t id = static_cast<uint16_t>(0x4000 + 2 * k);
        const uint32_t first = 5000;
        stranger.send({c.packet(kSyn, id, first, 0)});
        stranger.farewells.push_back(c.packet(kReset, static_cast<uint16_t>(id + 1), 0, 0));
        // The answer tells the stranger the number to acknowledge.
        std::vector<uint8_t> answer = stranger.receive_ack(id);
        ASSERT_GE(answer.size(), c.header);
        const uint32_t ack = (c.kind == kTransportZrt2 ? get32(answer, c.seq_at) : get16(answer, c.seq_at)) - 1;
        std::vector<std::vector<uint8_t>> batch;
        for (int i = 0; i < packets; i++) {
          const uint32_t seq = first + 1 + (c.gap ? 1 : 0) + static_cast<uint32_t>(i);
          std::vector<uint8_t> d = c.packet(kData, static_cast<uint16_t>(id + 1), seq, ack);
          d.resize(c.header + payload, 'g');
          batch.push_back(std::move(d));
          if (batch.size() < 20) continue;
          stranger.send(batch);
          if (HasFatalFailure()) return;
          batch.clear();
        }
      }
      const size_t held = held_for(stranger.address, c.kind);
      printf("%s: %zu bytes held for one address\n", c.what, held);
      EXPECT_LE(held, connections * kZrtStrangerReceiveBuffer);
      overall += held;
    }
    printf("%s: %zu bytes held in all\n", c.what, overall);
    EXPECT_LE(overall, addresses * connections * kZrtStrangerReceiveBuffer);
    EXPECT_GT(overall, 0u);

    // An honest peer: once the owner has authenticated it (its first bytes
    // stand for the handshake), the buffer is the context's and the
    // transfer completes.
    g_accepted = nullptr;
    g_accepted_read = true;
    auto* sender = new Collect;
    std::string data(2u << 20, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 11 + (i >> 12));
    {
      NetworkLock lock;
      sender->add_flags(c.kind == kTransportZrt2 ? kSockZrt2 : kSockZrt);
      sender->connect(scope.address());
      sender->write("hello", 5);
    }
    ASSERT_TRUE(run_until([&] { return g_accepted && g_accepted->got == "hello"; }, 10000));
    Collect* receiver = g_accepted;
    EXPECT_EQ(receive_buffer_of(receiver, c.kind), kZrtStrangerReceiveBuffer);
    {
      NetworkLock lock;
      receiver->got.clear();
      receiver->carrier()->PeerAuthenticated();
      sender->write(data.data(), data.size());
    }
    EXPECT_EQ(receive_buffer_of(receiver, c.kind), c.kind == kTransportZrt2 ? size_t{0xA00000} : size_t{0x100000});
    ASSERT_TRUE(run_until([&] { return receiver->got.size() >= data.size(); }, 60000)) << receiver->got.size();
    EXPECT_TRUE(receiver->got == data);
    {
      NetworkLock lock;
      sender->disconnect();
    }
    for (auto& stranger : strangers) stranger->leave();
    scope.finish();
  }
}
