// SockAddr: construction, comparison, the text reader and the compact binary
// forms, and the conversions to and from system socket addresses (the only
// place where the family numbers 2 and 30 meet AF_INET and AF_INET6).
#include "foundation/SockAddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "foundation/templates.h"

namespace {

// These twelve bytes come before an IPv4 address in the IPv4-mapped form. from_ip6 and
// is_v4_mapped test against them to decide the family.
const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// The most significant octet goes first: 0xC0A80001 ends in bytes C0 A8 00 01, which is
// 192.168.0.1.
void set_ip4_bytes(uint8_t* addr, uint32_t ip) {
  memcpy(addr, kMappedPrefix, 12);
  addr[12] = static_cast<uint8_t>(ip >> 24);
  addr[13] = static_cast<uint8_t>(ip >> 16);
  addr[14] = static_cast<uint8_t>(ip >> 8);
  addr[15] = static_cast<uint8_t>(ip);
}

// Exactly four decimal parts of at most 255, separated by ".", nothing
// after the fourth; reads up to `end`.
bool parse_dotted(const char* p, const char* end, uint32_t* out) {
  uint32_t ip = 0;
  for (int part = 0; part < 4; part++) {
    if (part) {
      if (p == end || *p != '.') return false;
      p++;
    }
    // Each part needs at least one digit. The range check runs after every digit, so "256" fails
    // at its third digit, while a run of zeros such as "0000" passes as 0.
    if (p == end || *p < '0' || *p > '9') return false;
    uint32_t v = 0;
    while (p != end && *p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint32_t>(*p - '0');
      if (v > 255) return false;
      p++;
    }
    ip = (ip << 8) | v;
  }
  // Trailing text, such as a fifth part or a space, fails the whole parse.
  if (p != end) return false;
  *out = ip;
  return true;
}

// A port text: empty (port 0) or decimal digits up to 65535.
bool parse_port(const char* p, uint16_t* out) {
  uint32_t v = 0;
  for (; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
    if (v > 65535) return false;
  }
  *out = static_cast<uint16_t>(v);
  return true;
}

bool parse_ip6(const char* begin, size_t len, uint8_t out[16]) {
  char copy[INET6_ADDRSTRLEN + 1];
  // Texts too long to be an IPv6 address are refused before the copy, which keeps the stack copy
  // in bounds. The copy adds the terminator that inet_pton needs.
  if (len >= sizeof copy) return false;
  memcpy(copy, begin, len);
  copy[len] = 0;
  return inet_pton(AF_INET6, copy, out) == 1;
}

uint16_t read_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

int compare_u32(uint32_t a, uint32_t b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

SockAddr SockAddr::from_ip4(uint32_t ip, uint16_t port) {
  SockAddr a;
  a.family = kFamilyV4;
  set_ip4_bytes(a.addr, ip);
  a.port = port;
  return a;
}

SockAddr SockAddr::from_ip6(const uint8_t bytes[16], uint16_t port) {
  SockAddr a;
  memcpy(a.addr, bytes, 16);
  // The family follows the bytes, not the caller: mapped input becomes family 2 and keeps its
  // port.
  a.family = memcmp(bytes, kMappedPrefix, 12) == 0 ? kFamilyV4 : kFamilyV6;
  a.port = port;
  return a;
}

SockAddr SockAddr::from_sockaddr(const struct sockaddr* sa) {
  SockAddr a;
  a.family = 0;
  if (!sa) return a;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    a.family = kFamilyV4;
    // The system holds the address in network order; ntohl gives the host-order number that
    // set_ip4_bytes expects.
    set_ip4_bytes(a.addr, ntohl(in->sin_addr.s_addr));
    a.port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.family = kFamilyV6;
    memcpy(a.addr, &in6->sin6_addr, 16);
    a.port = ntohs(in6->sin6_port);
  }
  return a;
}

SockAddr SockAddr::from_sockaddr_listing(const struct sockaddr* sa) {
  SockAddr a = from_sockaddr(sa);
  if (a.family == kFamilyV4) memset(a.addr, 0, 12);
  return a;
}

SockAddr SockAddr::to_v4() const {
  SockAddr a;
  if (family == kFamilyV4) return *this;
  if (is_v4_mapped()) {
    a = *this;
    a.family = kFamilyV4;
    a.scope = 0;
    return a;
  }
  qv_assert(is_v4());
  return from_ip4(0, 0);
}

uint32_t SockAddr::to_sockaddr(struct sockaddr_storage* out) const {
  memset(out, 0, sizeof *out);
  // Only family 2 takes the IPv4 path. A mapped address of family 30 goes out as a sockaddr_in6
  // with its prefix, and so does family 0.
  if (family == kFamilyV4) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(get_ip4());
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  memcpy(&in6->sin6_addr, addr, 16);
  return sizeof(sockaddr_in6);
}

bool SockAddr::is_v4_mapped() const { return family == kFamilyV6 && memcmp(addr, kMappedPrefix, 12) == 0; }

uint32_t SockAddr::get_ip4() const {
  return (uint32_t{addr[12]} << 24) | (uint32_t{addr[13]} << 16) | (uint32_t{addr[14]} << 8) | addr[15];
}

bool SockAddr::is_unspecified() const {
  if (is_v4()) return get_ip4() == 0;
  static const uint8_t kZero[16] = {};
  return memcmp(addr, kZero, sizeof kZero) == 0;
}

bool SockAddr::is_loopback() const {
  if (is_v4()) return get_ip4() == 0x7F000001;
  static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return family == kFamilyV6 && memcmp(addr, kLoop6, 16) == 0;
}

bool is_lan_addr(uint32_t ip) {
  // Network address and size of the host part, in the order tested.
  static const uint32_t kNets[][2] = {
      {0x0A000000, 0x01000000},  // 10.0.0.0/8
      {0xC0A80000, 0x00010000},  // 192.168.0.0/16
      {0xA9FE0000, 0x00010000},  // 169.254.0.0/16
      {0xAC100000, 0x00100000},  // 172.16.0.0/12
      {0x7F000000, 0x01000000},  // 127.0.0.0/8
  };
  for (const auto& n : kNets)
    if ((ip ^ n[0]) < n[1]) return true;
  return false;
}

bool SockAddr::is_lan() const {
  if (is_v4()) return is_lan_addr(get_ip4());
  return family == kFamilyV6 && addr[0] == 0xFE && (addr[1] & 0x80);
}

int SockAddr::compare(const SockAddr& o) const {
  const bool v4 = is_v4(), ov4 = o.is_v4();
  // Between forms, the IPv4 side sorts after whether it is family 2 or mapped, and the same IPv4
  // number in the two forms compares as 0.
  if (v4 != ov4) return v4 ? 1 : -1;  // IPv6 first
  if (v4) return compare_u32(get_ip4(), o.get_ip4());
  qv_assert(family == kFamilyV6 && o.family == kFamilyV6);
  int c = memcmp(addr, o.addr, 16);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int SockAddr::compare_with_port(const SockAddr& o) const {
  if (this == &o) return 0;
  int c = compare(o);
  if (c) return c;
  return compare_u32(port, o.port);
}

SockAddr SockAddr::parse(const char* text, bool* ok) {
  if (ok) *ok = false;
  if (!text) return any();
  SockAddr a;
  if (text[0] == '[') {
    // strrchr finds the last bracket, and everything between '[' and that bracket must be a
    // complete IPv6 text.
    const char* close = strrchr(text, ']');
    uint8_t bytes[16];
    if (!close || !parse_ip6(text + 1, static_cast<size_t>(close - text - 1), bytes)) return any();
    uint16_t port = 0;
    // Only ":port" may follow the bracket.
    if (close[1] && (close[1] != ':' || !parse_port(close + 2, &port))) return any();
    a = from_ip6(bytes, port);
  } else {
    const char* colon = strchr(text, ':');
    if (!colon) {
      uint32_t ip;
      if (!parse_dotted(text, text + strlen(text), &ip)) return any();
      a = from_ip4(ip, 0);
    } else if (!strchr(colon + 1, ':')) {
      uint32_t ip;
      uint16_t port;
      if (!parse_dotted(text, colon, &ip) || !parse_port(colon + 1, &port)) return any();
      a = from_ip4(ip, port);
    } else {
      uint8_t bytes[16];
      if (inet_pton(AF_INET6, text, bytes) != 1) return any();
      a = from_ip6(bytes, 0);
    }
  }
  if (ok) *ok = true;
  return a;
}

// The family alone picks the length, so a mapped address of family 30 is written as 16 bytes. The
// port goes last, high byte first: 8080 (0x1F90) gives 1F 90.
size_t SockAddr::to_compact(uint8_t* out, bool with_port) const {
  size_t n;
  if (family == kFamilyV4) {
    memcpy(out, addr + 12, 4);
    n = 4;
  } else {
    memcpy(out, addr, 16);
    n = 16;
  }
  if (with_port) {
    out[n++] = static_cast<uint8_t>(port >> 8);
    out[n++] = static_cast<uint8_t>(port);
  }
  return n;
}

void SockAddr::append_compact(Vector<uint8_t>& out, bool with_port) const {
  uint8_t bytes[kCompactMax];
  size_t n = to_compact(bytes, with_port);
  out.append(bytes, static_cast<int64_t>(n));
}

bool SockAddr::from_compact(const uint8_t* bytes, size_t len) {
  switch (len) {
    case 4:
    case 6:
      family = kFamilyV4;
      memcpy(addr, kMappedPrefix, 12);
      memcpy(addr + 12, bytes, 4);
      // A 6-byte form carries the port big-endian after the four address bytes, and a 4-byte form
      // gives port 0.
      port = len == 6 ? read_be16(bytes + 4) : 0;
      return true;
    case 16:
    case 18:
      family = kFamilyV6;
      memcpy(addr, bytes, 16);
      port = len == 18 ? read_be16(bytes + 16) : 0;
      return true;
    default:
      memset(addr, 0, 16);
      port = 0;
      return false;
  }
}
