// The SOCKS5 UDP relay header (see Socks5UdpHeader.h).
#include "net/Socks5UdpHeader.h"

#include <cstring>

#include "foundation/ByteUtil.h"

// Byte 3 picks the address layout. The length is set only when the datagram holds the whole
// address and its port.
bool socks5_udp_read_header(const uint8_t* b, size_t n, Socks5UdpHeader* out) {
  if (n < 4 || b[0] != 0 || b[1] != 0 || b[2] != 0) return false;
  out->address_type = b[3];
  switch (b[3]) {
    // IPv4: 4 header bytes, 4 address bytes and a big-endian port give 10.
    case 1: {
      if (n < 10) return false;
      out->address = SockAddr::from_ip4(load_be32(b + 4), static_cast<uint16_t>(b[8] << 8 | b[9]));
      out->length = 10;
      return true;
    }
    // IPv6: 4 + 16 + 2 = 22.
    case 4: {
      if (n < 22) return false;
      out->address = SockAddr::from_ip6(b + 4, static_cast<uint16_t>(b[20] << 8 | b[21]));
      out->length = 22;
      return true;
    }
    case 3: {
      // The first test guards the read of the length byte b[4]. A 5-byte name needs 4 + 1 + 5 + 2
      // = 12 bytes. The name is not decoded, and the address stays the default one.
      if (n < 5 || n < size_t{7} + b[4]) return false;
      out->address = SockAddr();
      out->length = size_t{7} + b[4];
      return true;
    }
    default: return false;
  }
}

size_t socks5_udp_write_header(uint8_t* out, const SockAddr& to, const char* host) {
  out[0] = out[1] = out[2] = 0;
  size_t n = 4;
  if (host) {
    size_t len = strlen(host);
    // A single length byte carries at most 255.
    if (len == 0 || len >= 256) return 0;
    out[3] = 3;
    out[n++] = static_cast<uint8_t>(len);
    memcpy(out + n, host, len);
    n += len;
  } else if (to.is_v4()) {
    out[3] = 1;
    store_be32(out + n, to.get_ip4());
    n += 4;
  } else {
    out[3] = 4;
    memcpy(out + n, to.addr, 16);
    n += 16;
  }
  // The port follows whichever address form was written, high byte first.
  out[n++] = static_cast<uint8_t>(to.port >> 8);
  out[n++] = static_cast<uint8_t>(to.port);
  return n;
}
