// Byte routines.
#include "foundation/ByteUtil.h"

#include <cstdlib>
#include <cstring>

// Reading in[i] into b before out[i] is written is what lets out and in be the same buffer.
void bit_reverse_bytes(uint8_t* out, const uint8_t* in, size_t length) {
  for (size_t i = 0; i < length; i++) {
    uint8_t b = in[i];
    // Swaps the nibbles, then bit pairs, then single bits; for example 0x01 becomes 0x10, then
    // 0x40, then 0x80.
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    b = static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
    out[i] = b;
  }
}

int memcmp_backwards(const uint8_t* a_end, const uint8_t* b_end, size_t* length) {
  size_t n = *length;
  while (n > 0) {
    n--;
    int d = static_cast<int>(a_end[-1]) - static_cast<int>(b_end[-1]);
    a_end--;
    b_end--;
    // n has already been decremented past the differing pair, so with a length of 4 and only the
    // last bytes differing, *length becomes 3.
    if (d != 0) {
      *length = n;
      return d;
    }
  }
  *length = 0;
  return 0;
}

void* copy_bytes_end(void* destination, const void* source, size_t length) {
  if (length) memcpy(destination, source, length);
  return static_cast<uint8_t*>(destination) + length;
}

void* memdup(const void* bytes, size_t size) {
  if (!bytes) return nullptr;
  // Asks for one byte when size is 0, so a successful empty copy still gives a non-null pointer
  // that free() accepts.
  void* p = malloc(size ? size : 1);
  if (p && size) memcpy(p, bytes, size);
  return p;
}

char first_char(const char* text) { return text ? text[0] : 0; }
