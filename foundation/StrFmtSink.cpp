// The formatter's writers of numbers, padded text, IPv4 and socket addresses,
// byte sizes, escaped text, hex dumps and fixed point. Output is gathered in a
// small stack piece and handed to the sink; runs longer than the piece
// (padding, zeros) go out in several pieces.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/strfmt.h"
#include "platform/Localize.h"

namespace {

// Gathers output for one conversion; counts what was offered so that
// right-hand padding can be computed after the text.
struct Piece {
  explicit Piece(StrFmtSink* sink) : s(sink) {}
  ~Piece() { flush(); }
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;

  void add(const char* p, size_t k) {
    emitted += k;
    if (n + k > sizeof buf) {
      flush();
      if (k > sizeof buf) {
        s->put(p, k);
        return;
      }
    }
    memcpy(buf + n, p, k);
    n += k;
  }
  void add(char c) {
    emitted++;
    if (n == sizeof buf) flush();
    buf[n++] = c;
  }
  void fill(char c, uint64_t k) {
    emitted += k;
    while (k) {
      if (n == sizeof buf) {
        flush();
        if (s->full()) return;
      }
      size_t m = sizeof buf - n;
      if (k < m) m = static_cast<size_t>(k);
      memset(buf + n, c, m);
      n += m;
      k -= m;
    }
  }
  void flush() {
    if (n) s->put(buf, n);
    n = 0;
  }

  StrFmtSink* s;
  uint64_t emitted = 0;
  size_t n = 0;
  char buf[192];
};

const char kDigitsLower[] = "0123456789abcdefghijklmnopqrstuvwxyz";
const char kDigitsUpper[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Writes the digits of v ending just before `end`; returns the first digit.
char* digits_of(uint64_t v, unsigned radix, bool upper, char* end) {
  char* p = end;
  const char* set = upper ? kDigitsUpper : kDigitsLower;
  switch (radix) {
    case 10:
      do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
      } while (v);
      break;
    case 16:
      do {
        *--p = set[v & 15];
        v >>= 4;
      } while (v);
      break;
    default:
      do {
        *--p = set[v % radix];
        v /= radix;
      } while (v);
  }
  return p;
}

// Decimal with at least `min_digits` digits.
void add_decimal(Piece& o, uint64_t v, int64_t min_digits) {
  char d[24];
  char* p = digits_of(v, 10, false, d + sizeof d);
  size_t nd = static_cast<size_t>(d + sizeof d - p);
  if (min_digits > static_cast<int64_t>(nd)) o.fill('0', static_cast<uint64_t>(min_digits) - nd);
  o.add(p, nd);
}

// The `nd` digits with a decimal point before the last `places` of them;
// "0." and zeros first when there are no more digits than places.
void add_pointed(Piece& o, const char* digits, uint64_t nd, uint64_t places) {
  if (nd > places) {
    o.add(digits, static_cast<size_t>(nd - places));
    o.add('.');
    o.add(digits + nd - places, static_cast<size_t>(places));
  } else {
    o.add("0.", 2);
    o.fill('0', places - nd);
    o.add(digits, static_cast<size_t>(nd));
  }
}

// Decimal integer with a point before its last `places` digits.
void add_point(Piece& o, uint64_t v, uint64_t places) {
  char d[24];
  char* p = digits_of(v, 10, false, d + sizeof d);
  add_pointed(o, p, static_cast<uint64_t>(d + sizeof d - p), places);
}

// Dotted IPv4 of a host-order number, each octet of at least `min_digits`.
void add_dotted(Piece& o, uint32_t ip, int64_t min_digits) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    add_decimal(o, (ip >> shift) & 0xFF, min_digits);
    if (shift) o.add('.');
  }
}

// Bytes that stay as they are in URL-escaped text.
bool url_plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '~' ||
         c == '.' || c == '_' || c == '-';
}

bool is_v4_mapped(const unsigned char* a) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(a, prefix, 12) == 0;
}

}  // namespace

void StrFmtSink::write_number(uint64_t value, bool is_signed, int radix, int64_t width, int64_t precision,
                              unsigned flags, bool upper) {
  if (radix < 2 || radix > 36) radix = 10;
  const bool negative = is_signed && static_cast<int64_t>(value) < 0;
  const uint64_t mag = negative ? 0 - value : value;
  char d[72];
  char* digits = digits_of(mag, static_cast<unsigned>(radix), upper, d + sizeof d);
  const uint64_t nd = static_cast<uint64_t>(d + sizeof d - digits);

  char sign = 0;
  if (negative)
    sign = '-';
  else if (is_signed && (flags & kFlagPlus))
    sign = '+';
  else if (is_signed && (flags & kFlagSpace))
    sign = ' ';
  const uint64_t prefix = (flags & kFlagPrefix) ? 2 : 0;

  // Length of the digits part.
  uint64_t body;
  uint64_t places = precision > 0 ? static_cast<uint64_t>(precision) : 0;
  if (flags & kFlagPoint)
    body = nd > places ? nd + 1 : places + 2;
  else
    body = nd > places ? nd : places;
  const uint64_t total = (sign ? 1 : 0) + prefix + body;
  const uint64_t pad = width > 0 && static_cast<uint64_t>(width) > total ? width - total : 0;

  Piece o(this);
  if (pad && !(flags & (kFlagZero | kFlagLeft))) o.fill(' ', pad);
  if (sign) o.add(sign);
  if (prefix) o.add("0x", 2);
  if (pad && (flags & kFlagZero)) o.fill('0', pad);
  if (flags & kFlagPoint) {
    add_pointed(o, digits, nd, places);
  } else {
    if (places > nd) o.fill('0', places - nd);
    o.add(digits, nd);
  }
  if (pad && (flags & kFlagLeft) && !(flags & kFlagZero)) o.fill(' ', pad);
}

void StrFmtSink::write_padded(const char* text, size_t len, int64_t width, unsigned flags) {
  if (len == 0) return;
  const uint64_t pad = width > 0 && static_cast<uint64_t>(width) > len ? width - len : 0;
  if (!pad) {
    put(text, len);
    return;
  }
  Piece o(this);
  if (!(flags & kFlagLeft)) o.fill(' ', pad);
  o.add(text, len);
  if (flags & kFlagLeft) o.fill(' ', pad);
}

void StrFmtSink::write_ipv4(uint32_t ip, int64_t width, int64_t precision, unsigned flags) {
  Piece o(this);
  int64_t min_digits = precision;
  bool outer = true;
  if ((flags & kFlagZero) && !(flags & kFlagLeft)) {
    if (width > min_digits) min_digits = width;  // each octet filled to the width
    outer = false;
  } else if ((flags & kFlagZero) && width > 0) {
    if (min_digits < 3) min_digits = 3;
  }
  add_dotted(o, ip, min_digits);
  if (outer && width > 0 && static_cast<uint64_t>(width) > o.emitted)
    o.fill(' ', static_cast<uint64_t>(width) - o.emitted);
}

void StrFmtSink::write_sockaddr(uint8_t family, const unsigned char* addr, uint16_t port, bool with_port, int64_t width,
                                int64_t precision) {
  Piece o(this);
  if (family == 2 || (family == 30 && is_v4_mapped(addr))) {
    uint32_t ip = (uint32_t{addr[12]} << 24) | (uint32_t{addr[13]} << 16) | (uint32_t{addr[14]} << 8) | addr[15];
    add_dotted(o, ip, precision);
  } else {
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, addr, text, sizeof text)) strcpy(text, "<ERROR>");
    size_t len = strlen(text);
    if (precision >= 0 && static_cast<uint64_t>(precision) < len) len = static_cast<size_t>(precision);
    if (with_port) o.add('[');
    o.add(text, len);
    if (with_port) o.add(']');
  }
  if (with_port) {
    o.add(':');
    add_decimal(o, port, precision);
  }
  if (width > 0 && static_cast<uint64_t>(width) > o.emitted) o.fill(' ', static_cast<uint64_t>(width) - o.emitted);
}

void StrFmtSink::write_size(uint64_t value, bool negative, int64_t width, unsigned flags, bool at_least_k) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  Piece o(this);
  int unit = 0;
  if (negative) {
    o.add('-');
    add_decimal(o, value, 0);
  } else {
    while (unit < 6 && value >= uint64_t{1} << (10 * (unit + 1))) unit++;
    if (at_least_k && unit == 0) unit = 1;
    if (unit == 0) {
      add_decimal(o, value, 0);
    } else {
      // Whole hundredths of the unit, cut off; computed in 128 bits so that
      // sizes in the exabytes do not overflow.
      const uint64_t h = static_cast<uint64_t>((static_cast<unsigned __int128>(value) * 100) >> (10 * unit));
      if (!(flags & kFlagPrefix) || h == 0)
        add_point(o, h / 10, 1);
      else if (h < 1000)
        add_point(o, h, 2);
      else if (h < 10000)
        add_point(o, h / 10, 1);
      else
        add_decimal(o, h / 100, 0);
    }
  }
  o.add(' ');
  const char* word = LocalizeString(kUnits[unit]);
  if (!word) word = kUnits[unit];
  o.add(word, strlen(word));
  if (width > 0 && static_cast<uint64_t>(width) > o.emitted) o.fill(' ', static_cast<uint64_t>(width) - o.emitted);
}

void StrFmtSink::write_escaped(const unsigned char* text, size_t len, int64_t width, unsigned flags, bool escape_all) {
  if (len == 0) return;
  uint64_t out_len = 0;
  if (width > 0) {
    if (escape_all) {
      out_len = uint64_t{3} * len;
    } else {
      for (size_t i = 0; i < len; i++) out_len += url_plain(text[i]) ? 1 : 3;
    }
  }
  const uint64_t pad = static_cast<uint64_t>(width) > out_len ? width - out_len : 0;
  Piece o(this);
  if (!(flags & kFlagLeft)) o.fill(' ', pad);
  // A text longer than the room left stops once the sink is full.
  for (size_t i = 0; i < len && !full(); i++) {
    unsigned char c = text[i];
    if (!escape_all && url_plain(c)) {
      o.add(static_cast<char>(c));
    } else {
      const char esc[3] = {'%', kDigitsLower[c >> 4], kDigitsLower[c & 15]};
      o.add(esc, 3);
    }
  }
  if (flags & kFlagLeft) o.fill(' ', pad);
}

void StrFmtSink::write_hex(const unsigned char* bytes, size_t len, bool upper) {
  const char* digits = upper ? kDigitsUpper : kDigitsLower;
  Piece o(this);
  for (size_t i = 0; i < len; i++) {
    const char pair[2] = {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
    o.add(pair, 2);
  }
}

// Always with a "."; the C library rounds to the nearest last digit and
// carries.
void StrFmtSink::write_double(double v, int64_t width, int64_t precision, unsigned flags) {
  if (precision < 0) precision = 6;
  if (precision > 100000) precision = 100000;
  const char* form = (flags & kFlagPlus) ? "%+#.*f" : (flags & kFlagSpace) ? "% #.*f" : "%#.*f";
  char small[512];
  int n = snprintf(small, sizeof small, form, static_cast<int>(precision), v);
  if (n < 0) return;
  const char* text = small;
  char* big = nullptr;
  if (static_cast<size_t>(n) >= sizeof small) {
    big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (!big) return;
    snprintf(big, static_cast<size_t>(n) + 1, form, static_cast<int>(precision), v);
    text = big;
  }
  {
    Piece o(this);
    o.add(text, static_cast<size_t>(n));
    if (width > n) o.fill(' ', static_cast<uint64_t>(width - n));
  }
  free(big);
}
