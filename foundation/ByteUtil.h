// Small byte routines: little- and big-endian words, bit order reversal of
// bitfields, backward comparison, copying with the end returned, heap copies.
#pragma once

#include <cstddef>
#include <cstdint>

// Words stored least significant byte first (cipher counters, hash lanes,
// block tables of part files).
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
inline void store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Words stored most significant byte first (network order: peer wire
// lengths and numbers).
inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline void store_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// out[i] = in[i] with its bit order reversed (bit 7 becomes bit 0): wire
// bitfields are most significant bit first, in-memory ones least significant
// bit first. out and in may be the same buffer.
void bit_reverse_bytes(uint8_t* out, const uint8_t* in, size_t length);

// Compares the `*length` bytes that end at a_end and b_end, from the last byte
// backwards. Returns the difference of the first differing pair (a - b), 0
// when all are equal; *length becomes the number of bytes before that pair
// (0 when all are equal).
int memcmp_backwards(const uint8_t* a_end, const uint8_t* b_end, size_t* length);

// memcpy that returns the end of the written destination.
void* copy_bytes_end(void* destination, const void* source, size_t length);
// A heap copy (free()); null in, null out.
void* memdup(const void* bytes, size_t size);
// The first byte of a text, 0 for null or empty.
char first_char(const char* text);
