// The address record of the zRT engines: 16 address bytes (IPv4 held as
// ::ffff:a.b.c.d) and a port in host order, built from and turned back into
// the system's socket addresses, with the hash the socket tables use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct sockaddr;
struct sockaddr_storage;

struct ZRTAddr {
  uint8_t addr[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
  uint16_t port = 0;

  // From a sockaddr_in or sockaddr_in6 of `length` bytes; the empty address
  // (::ffff:0.0.0.0 port 0) for anything else.
  static ZRTAddr from_sockaddr(const struct sockaddr* sa, uint32_t length);
  // Back to a sockaddr_in (16 bytes) when IPv4-mapped, else a sockaddr_in6
  // (28 bytes, flow label and scope 0); returns the length.
  uint32_t to_sockaddr(struct sockaddr_storage* out) const;
  bool is_v4_mapped() const;
  // The rotate-xor hash of the 16 address bytes, xor the port.
  uint32_t hash() const;

  bool operator==(const ZRTAddr& o) const { return port == o.port && memcmp(addr, o.addr, 16) == 0; }
  bool operator!=(const ZRTAddr& o) const { return !(*this == o); }
};
