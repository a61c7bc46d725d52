// ZRTAddr: conversions and hash (see ZRTAddr.h).
#include "net/ZRTAddr.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Only ever called here with n = 13; an n of 0 would shift by 32 bits, which C++ leaves undefined.
uint32_t rotate_left(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

}  // namespace

ZRTAddr ZRTAddr::from_sockaddr(const struct sockaddr* sa, uint32_t length) {
  ZRTAddr a;
  if (!sa) return a;
  if (sa->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // The four IPv4 bytes go after the default ::ffff prefix, so is_v4_mapped holds for the result
    // and to_sockaddr turns it back into a sockaddr_in.
    memcpy(a.addr + 12, &in->sin_addr, 4);
    a.port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    memcpy(a.addr, &in6->sin6_addr, 16);
    a.port = ntohs(in6->sin6_port);
  }
  return a;
}

bool ZRTAddr::is_v4_mapped() const {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(addr, kPrefix, 12) == 0;
}

uint32_t ZRTAddr::to_sockaddr(struct sockaddr_storage* out) const {
  memset(out, 0, sizeof *out);
  if (is_v4_mapped()) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    memcpy(&in->sin_addr, addr + 12, 4);
    in->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
  in6->sin6_family = AF_INET6;
  memcpy(&in6->sin6_addr, addr, 16);
  in6->sin6_port = htons(port);
  return sizeof(sockaddr_in6);
}

uint32_t ZRTAddr::hash() const {
  uint32_t h = 0;
  // Each 4-byte word is read in host byte order, xored into the running value and rotated by 13
  // bits, so every address byte reaches the result.
  for (int i = 0; i < 16; i += 4) {
    uint32_t word;
    memcpy(&word, addr + i, 4);
    h = rotate_left(h ^ word, 13);
  }
  return h ^ port;
}
