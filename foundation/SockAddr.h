// SockAddr: the one endpoint value of the system (an IPv4 or IPv6 address
// with a port). Compares and orders addresses, reads the text form, reads and
// writes the compact binary forms that peers send, and converts to and from
// the operating system's socket addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/fmtargs.h"

struct sockaddr;
struct sockaddr_storage;
template <typename T>
class Vector;

// A plain value: copied by value, no heap. The address is always held as 16
// bytes in network order; an IPv4 address in the IPv4-mapped form
// ::ffff:a.b.c.d. The family numbers are the system's own (2 and 30), mapped
// to the host's at the socket-call boundary (from_sockaddr / to_sockaddr).
struct SockAddr {
  static constexpr uint8_t kFamilyV4 = 2;
  static constexpr uint8_t kFamilyV6 = 30;
  // Longest compact form: 16 address bytes and 2 port bytes.
  static constexpr size_t kCompactMax = 18;

  uint8_t family = kFamilyV6;  // 0 only for an unknown system address
  uint8_t addr[16] = {};
  uint16_t port = 0;   // host order
  uint32_t scope = 0;  // tunnel id of a peer behind a tunnel; never compared

  // The IPv6 unspecified address "::", port 0: also every failed result.
  static SockAddr any() { return SockAddr(); }
  // IPv4 from a host-order number (first octet in the top byte).
  static SockAddr from_ip4(uint32_t ip, uint16_t port);
  // From 16 address bytes: family 2 when they are IPv4-mapped, else 30.
  static SockAddr from_ip6(const uint8_t bytes[16], uint16_t port);
  // From a system IPv4 or IPv6 socket address (null: the all-zero value).
  // IPv6 keeps family 30 even when mapped; the IPv6 scope id is not kept.
  // Any other family gives the all-zero value (family 0).
  static SockAddr from_sockaddr(const struct sockaddr* sa);
  // The form used by interface listings: as above, except that an IPv4
  // address has twelve zero bytes before it instead of the mapped prefix.
  static SockAddr from_sockaddr_listing(const struct sockaddr* sa);

  // IPv4 form (family 2) of a family-2 or mapped address, port kept. Any
  // other address is reported and gives 0.0.0.0 with port 0.
  SockAddr to_v4() const;
  // Fills a system socket address; returns its length (16 for IPv4, 28 for
  // IPv6, flow information and scope zero).
  uint32_t to_sockaddr(struct sockaddr_storage* out) const;

  // Family 30 with the ::ffff:0:0/96 prefix.
  bool is_v4_mapped() const;
  // Family 2, or family 30 and mapped.
  bool is_v4() const { return family == kFamilyV4 || is_v4_mapped(); }
  // The last four address bytes as a host-order number (no family check).
  uint32_t get_ip4() const;
  bool is_loopback() const;
  // "::" or 0.0.0.0, whatever the port: no address to reach.
  bool is_unspecified() const;
  // 10/8, 192.168/16, 169.254/16, 172.16/12, 127/8; IPv6 fe80::/9.
  bool is_lan() const;

  // Same family byte, address bytes and port.
  bool operator==(const SockAddr& o) const {
    return family == o.family && port == o.port && memcmp(addr, o.addr, 16) == 0;
  }
  bool operator!=(const SockAddr& o) const { return !(*this == o); }
  // Address order: IPv6 before IPv4; IPv4 by number, IPv6 by bytes. Both
  // forms of an IPv4 address are alike. Returns < 0, 0 or > 0.
  int compare(const SockAddr& o) const;
  // Address order, then the port.
  int compare_with_port(const SockAddr& o) const;
  bool operator<(const SockAddr& o) const { return compare_with_port(o) < 0; }

  // Reads "a.b.c.d", "a.b.c.d:port", "[v6]", "[v6]:port" or a bare IPv6 text.
  // A port must be decimal and at most 65535. Failure (or null text): the any
  // address and *ok = false.
  static SockAddr parse(const char* text, bool* ok = nullptr);

  // Compact form into `out` (room for kCompactMax bytes): family 2 as 4 bytes
  // (6 with the port), anything else as 16 (18); network byte order.
  // Returns the length written.
  size_t to_compact(uint8_t* out, bool with_port) const;
  // The same bytes appended to `out`.
  void append_compact(Vector<uint8_t>& out, bool with_port) const;
  // Reads a compact form of 4, 6, 16 or 18 bytes (the length decides, the
  // 16- and 18-byte forms keep family 30); the scope is left as it was. Any
  // other length zeroes the address and port, keeps the family and returns
  // false.
  bool from_compact(const uint8_t* bytes, size_t len);
};

// The local-network test of an IPv4 host-order number.
bool is_lan_addr(uint32_t ip4);

// "%A" and "%a" take a SockAddr by reference or by pointer.
inline FmtArg qv_fmt_arg(const SockAddr& a) {
  FmtArg r;
  r.kind = FmtArg::kSockAddr;
  r.family = a.family;
  r.port = a.port;
  memcpy(r.v6, a.addr, 16);
  return r;
}
inline FmtArg qv_fmt_arg(const SockAddr* a) {
  if (!a) {
    FmtArg r;
    r.kind = FmtArg::kPtr;
    r.p = nullptr;
    return r;
  }
  return qv_fmt_arg(*a);
}
