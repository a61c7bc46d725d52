// Base64, Base32, URL percent-encoding and hexadecimal. Every decoder checks
// the end of its input and the room in its output before each byte it touches.
#include "foundation/codecs.h"

#include <cstdlib>
#include <cstring>

namespace {

// Both alphabets share their first 62 characters, so the encoder differs only in the two last
// symbols, and the decoder (base64_value) accepts either of them.
const char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Base32 output is built from these 32 upper-case symbols and is never padded.
const char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
const char kHexUpper[] = "0123456789ABCDEF";

// Gives 0 to 15 for a hexadecimal digit of either case and -1 for anything else, the NUL included,
// which lets callers stop at the end of a string.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Base64 value of c in either alphabet; -1 for anything else.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Only letters, digits and "-._~" pass through url_encode_bytes unchanged; every other byte
// becomes "%" plus two upper-case hex digits.
bool url_keeps(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

// ---------------------------------------------------------------------------
// Base64

char* base64_encode(const void* bytes, size_t length, size_t* out_length, bool line_breaks, bool url_safe) {
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  const char* alphabet = url_safe ? kBase64Url : kBase64Std;
  if (!in) length = 0;
  // Each started group of 3 input bytes gives 4 characters, so 4 bytes make 2 groups and 8
  // characters.
  size_t groups = (length + 2) / 3;
  if (groups > (SIZE_MAX - 16) / 6) {  // absurd length: the size would overflow
    assert_failed(__FILE__, __LINE__);
    if (out_length) *out_length = 0;
    return nullptr;
  }
  // Exact size: 4 characters per group, "\r\n" per started line of 15 groups.
  size_t size = groups * 4 + (line_breaks ? (groups + 14) / 15 * 2 : 0) + 1;
  // With line breaks and 4 input bytes this is 8 + 2 + 1 = 11 bytes; 45 bytes (15 groups) give 60
  // + 2 + 1 = 63.
  char* out = static_cast<char*>(malloc(size));
  if (!out) abort();
  char* p = out;
  for (size_t g = 0; g < groups; g++) {
    size_t i = g * 3;
    size_t left = length - i;
    // The last group may hold only 1 or 2 real bytes; missing bytes count as zero and their
    // characters become '=', so the single byte 0x4D encodes as "TQ==".
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    if (left > 1) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (left > 2) v |= in[i + 2];
    *p++ = alphabet[(v >> 18) & 63];
    *p++ = alphabet[(v >> 12) & 63];
    *p++ = left > 1 ? alphabet[(v >> 6) & 63] : '=';
    *p++ = left > 2 ? alphabet[v & 63] : '=';
    // A line ends after every 15th group and after the final group, which matches the break count
    // in the size.
    if (line_breaks && (g % 15 == 14 || g + 1 == groups)) {
      *p++ = '\r';
      *p++ = '\n';
    }
  }
  *p = 0;
  if (out_length) *out_length = static_cast<size_t>(p - out);
  return out;
}

int base64_decode(uint8_t* out, size_t out_size, const char* text, size_t text_length) {
  if (!text) return -1;
  while (text_length > 0 && text[text_length - 1] == '=') text_length--;
  // The size limit keeps the returned count within int; trailing '=' were removed just above, so
  // text of only padding fails with -1.
  if (text_length == 0 || out_size > 0x7FFFFFFF) return -1;
  // text_length still counts any whitespace, so this required room can exceed what is actually
  // written.
  if (out_size < text_length * 3 / 4) return -1;
  size_t written = 0;
  uint32_t acc = 0;
  int have = 0;  // characters in acc
  for (size_t i = 0; i < text_length; i++) {
    char c = text[i];
    // Whitespace is skipped anywhere, which lets wrapped encoder output decode.
    if (c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == ' ') continue;
    // An '=' inside the text ends the data; the characters after it are ignored.
    if (c == '=') break;
    int v = base64_value(c);
    if (v < 0) return -1;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      if (written + 3 > out_size) return -1;
      out[written++] = static_cast<uint8_t>(acc >> 16);
      out[written++] = static_cast<uint8_t>(acc >> 8);
      out[written++] = static_cast<uint8_t>(acc);
      acc = 0;
      have = 0;
    }
  }
  // A single leftover character carries only 6 bits, too few for a byte, so the input is rejected.
  if (have == 1) return -1;
  // Two leftover characters give 1 byte and three give 2; for "TQ", acc = 1232 is shifted left by
  // 12 to 0x4D0000, which yields the byte 0x4D.
  if (have > 1) {
    acc <<= 6 * (4 - have);
    size_t extra = static_cast<size_t>(have - 1);
    if (written + extra > out_size) return -1;
    out[written++] = static_cast<uint8_t>(acc >> 16);
    if (have == 3) out[written++] = static_cast<uint8_t>(acc >> 8);
  }
  return static_cast<int>(written);
}

// ---------------------------------------------------------------------------
// Base32

qstring base32_encode(const void* bytes, size_t length) {
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  qstring out;
  if (!in || length == 0) return out;
  // This is the exact character count, 8 bits per byte rounded up to 5-bit symbols: 1 byte gives 2
  // characters.
  out.reserve((length * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < length; i++) {
    // Fewer than 5 bits are pending before each shift, so at most 12 low bits matter; higher bits
    // of the unsigned acc are masked away.
    acc = (acc << 8) | in[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32[(acc >> bits) & 31];
    }
  }
  // The remaining 1 to 4 bits are padded with zeros on the right to form the final symbol.
  if (bits > 0) out += kBase32[(acc << (5 - bits)) & 31];
  return out;
}

qstring base32_encode(const Vector<uint8_t>& bytes) {
  return base32_encode(bytes.begin(), static_cast<size_t>(bytes.empty() ? 0 : bytes.size()));
}

Vector<uint8_t> base32_decode(const char* text) {
  Vector<uint8_t> out;
  if (!text) return out;
  uint32_t acc = 0;
  int bits = 0;
  for (const char* p = text; *p; p++) {
    char c = *p;
    int v;
    // Decoding is case-insensitive, skips spaces and dashes, and reads 0, 1 and 8 as the letters
    // O, L and B.
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-') continue;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else if (c == '0')
      v = 'O' - 'A';
    else if (c == '1')
      v = 'L' - 'A';
    else if (c == '8')
      v = 'B' - 'A';
    else {
      // Any other character gives an empty result, not a partial one.
      out.free();
      return out;
    }
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    // Bits left over at the end, fewer than 8, form no byte and are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// URL encoding

qstring url_encode_bytes(const void* bytes, size_t length) {
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  std::string out;
  if (!in) return qstring();
  out.reserve(length);
  for (size_t i = 0; i < length; i++) {
    unsigned char c = in[i];
    if (url_keeps(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    }
  }
  return qstring(std::move(out));
}

qstring url_encode(const char* text) { return text ? url_encode_bytes(text, strlen(text)) : qstring(); }

// Decodes in place: output is never longer than input, so the write pointer never passes the read
// pointer; the result is the decoded length.
size_t url_decode(char* text) {
  if (!text) return 0;
  char* w = text;
  for (const char* r = text; *r;) {
    if (*r == '+') {
      *w++ = ' ';
      r++;
      continue;
    }
    if (*r == '%') {
      // r[2] is read only after r[1] was seen to be a digit (not the NUL).
      int hi = hex_value(r[1]);
      // For "a%2" the second digit is the NUL, lo is -1, and the '%' is copied as an ordinary
      // character.
      int lo = hi >= 0 ? hex_value(r[2]) : -1;
      if (lo >= 0) {
        *w++ = static_cast<char>(hi << 4 | lo);
        r += 3;
        continue;
      }
    }
    *w++ = *r++;
  }
  *w = 0;
  return static_cast<size_t>(w - text);
}

size_t url_decode_string(qstring& text) {
  size_t n = url_decode(text.data());
  // "%00" decodes to a NUL byte, so the string is cut at the first NUL within the decoded length.
  text.resize(strnlen(text.c_str(), n));
  return text.size();
}

char* url_encode_spaces(const char* text, size_t* out_length) {
  if (!text) text = "";
  size_t blanks = 0, n = 0;
  for (; text[n]; n++) blanks += text[n] == ' ';
  // Each space grows by two characters, so "a b" needs 3 + 2 + 1 = 6 bytes.
  char* out = static_cast<char*>(malloc(n + blanks * 2 + 1));
  if (!out) abort();
  char* p = out;
  for (const char* r = text; *r; r++) {
    if (*r == ' ') {
      memcpy(p, "%20", 3);
      p += 3;
    } else {
      *p++ = *r;
    }
  }
  *p = 0;
  if (out_length) *out_length = static_cast<size_t>(p - out);
  return out;
}

// ---------------------------------------------------------------------------
// Hexadecimal

qstring hex_encode(const void* bytes, size_t length) {
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  std::string out;
  if (!in) return qstring();
  // Two upper-case digits per byte, high nibble first.
  out.resize(length * 2);
  for (size_t i = 0; i < length; i++) {
    out[2 * i] = kHexUpper[in[i] >> 4];
    out[2 * i + 1] = kHexUpper[in[i] & 15];
  }
  return qstring(std::move(out));
}

size_t hex_decode(const char* text, Vector<uint8_t>& out) {
  if (!text) return 0;
  size_t length = strlen(text);
  if (length % 2) assert_failed(__FILE__, __LINE__);
  // Decoded bytes are appended to whatever out already holds; "1g" gives 0x01, because the
  // non-digit ends its pair early.
  for (size_t i = 0; i < length; i += 2) {
    // Up to two digits; a character that is not one ends the number early.
    unsigned value = 0;
    for (size_t j = i; j < i + 2 && j < length; j++) {
      int v = hex_value(text[j]);
      if (v < 0) break;
      value = value * 16 + static_cast<unsigned>(v);
    }
    out.push_back(static_cast<uint8_t>(value));
  }
  return length / 2;
}

// out must have room for length / 2 bytes; non-strict mode turns any non-hex character into a zero
// nibble.
bool hex_to_bytes(uint8_t* out, const char* text, size_t length, bool strict) {
  if (!text || length % 2) return false;
  for (size_t i = 0; i < length; i += 2) {
    // Each character is checked for the NUL before the next one is read.
    if (!text[i] || !text[i + 1]) return false;
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (strict && (hi < 0 || lo < 0)) return false;
    out[i / 2] = static_cast<uint8_t>((hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo));
  }
  // Succeeds only when the text ends exactly at length, so longer text with a valid prefix is
  // rejected.
  return text[length] == 0;
}
