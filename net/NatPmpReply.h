// The reader of NAT-PMP replies: what one datagram from the gateway says
// (the external address, or the external port of a TCP or UDP mapping),
// with the log lines of errors and results. Only datagrams from the
// gateway's address and the NAT-PMP port are read: any other host on the
// local network could otherwise set the external address and ports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/SockAddr.h"

constexpr uint16_t kNatPmpPort = 5351;
// Log category of port mapping.
constexpr uint32_t kLogPortMapping = 16;

// What the replies have told so far.
struct NatPmpResults {
  uint32_t external_ip = 0;  // host order; 0: none reported
  uint16_t tcp_port = 0;     // external ports; 0: not mapped
  uint16_t udp_port = 0;
};

// The text of a result code ("Success" for 0).
const char* natpmp_result_text(uint32_t code);

// Reads one datagram that came from `from`. `gateway` and `local_ip` are
// IPv4 numbers in host order. Answers false for a datagram that is not a
// reply of the gateway (ignored without a line); true otherwise, with
// *external_ip_seen set when it carried the external address.
bool natpmp_read_reply(const uint8_t* bytes, size_t length, const SockAddr& from, uint32_t gateway, uint32_t local_ip,
                       NatPmpResults* results, bool* external_ip_seen);
