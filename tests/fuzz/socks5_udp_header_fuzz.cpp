// The header a SOCKS5 proxy's UDP relay puts before each datagram: read
// from any bytes, never past them; a header that is read gives an address
// of its own type and a length within the datagram, and writing the same
// address gives the same header back.
// fuzz-max-len: 600
// fuzz-runs: 1000000
#include <cstdint>
#include <cstring>

#include "net/Socks5UdpHeader.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Socks5UdpHeader h;
  if (!socks5_udp_read_header(data, size, &h)) return 0;
  CHECK(h.length <= size && h.length >= 6);
  CHECK(h.address_type == 1 || h.address_type == 3 || h.address_type == 4);
  // A host name has no address; an IPv4-mapped IPv6 one is written as IPv4.
  if (h.address_type == 3 || (h.address_type == 4 && h.address.is_v4())) return 0;
  uint8_t out[kSocks5UdpMaxHeader];
  size_t n = socks5_udp_write_header(out, h.address, nullptr);
  CHECK(n == h.length && memcmp(out, data, n) == 0);
  return 0;
}
