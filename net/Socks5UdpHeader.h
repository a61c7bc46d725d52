// The header a SOCKS5 proxy's UDP relay puts before every datagram: two
// reserved bytes, a fragment number, an address type and the address and
// port the datagram came from or goes to. Reading takes only what the
// datagram holds; writing refuses host names a length byte cannot carry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/SockAddr.h"

constexpr size_t kSocks5UdpMaxHeader = 262;  // 4 + 1 + 255 + 2

struct Socks5UdpHeader {
  uint8_t address_type = 0;  // 1 IPv4, 3 host name, 4 IPv6
  SockAddr address;          // types 1 and 4
  size_t length = 0;         // bytes before the payload
};

// Reads the header at the start of a received datagram: false when it is
// cut short, its reserved or fragment bytes are not 0, or its address type
// is not 1, 3 or 4.
bool socks5_udp_read_header(const uint8_t* bytes, size_t length, Socks5UdpHeader* out);
// Writes the header for a datagram to `to` (or to `host` when given) into
// `out` (kSocks5UdpMaxHeader bytes); its length, or 0 for a host name of
// 256 bytes or more, or one that is empty.
size_t socks5_udp_write_header(uint8_t* out, const SockAddr& to, const char* host);
