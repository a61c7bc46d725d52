// What a stranger on the UDP port can make the zRT transports send before it
// has shown that it receives at the address it claims: a sender that never
// reads (its packets built from the wire format on a plain UDP socket)
// opens a connection and sends empty data packets far ahead of the next
// expected one, each twice with acknowledgement numbers half the number
// space apart. What goes back to its address stays within three times what
// it sent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "net/UDPSocketManager.h"
#include "net/VirtualSocket.h"
#include "net/ZRT2Socket.h"
#include "net/ZRT2Transport.h"
#include "net/ZRTSocket.h"
#include "net/ZRTTransport.h"
#include "net_support.h"

using nettest::Collect;
using nettest::run_until;

namespace {

// ---------------------------------------------------------------------------
// Both transports on a loopback manager; the accepted connections collect.

template <int32_t Kind>
void accept_collect(std::unique_ptr<VirtualSocket> carrier, const SockAddr&) {
  auto* c = new Collect;
  carrier->set_socket(c);
  c->attach_carrier(std::move(carrier), transport_socket_flag(Kind));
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
    {
      NetworkLock lock;
      zrt_set_callback(zrt_transport_context(), kZrtSendTo, g_out.zrt);
      zrt2_set_callback(zrt2_transport_context(), kZrtSendTo, g_out.zrt2);
    }
    transport_register(kTransportZrt, saved_);
    transport_register(kTransportZrt2, saved2_);
  }
  SockAddr address() const { return udp_manager_v4()->bound_address(); }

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

  sockaddr_in address{};
  uint64_t bytes_in = 0;  // what the transports received from it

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

constexpr uint8_t kData = 0, kSyn = 4;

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
}
