// Bit order of piece bitfields between wire and memory (see PeerWireBitfield.h).
#include "transfer/PeerWireBitfield.h"

#include "foundation/ByteUtil.h"

// Reversing the bits of each byte turns most-significant-first order into least-significant-first
// order.
void wire_bits_to_memory(const uint8_t* in, size_t bytes, uint8_t* out) { bit_reverse_bytes(out, in, bytes); }

// The same reversal serves both ways, since reversing twice gives the byte back.
void memory_bits_to_wire(const uint8_t* in, size_t bytes, uint8_t* out) { wire_bits_to_memory(in, bytes, out); }

void clear_spare_bits(uint8_t* bits, uint64_t count) {
  if (count % 8 == 0) return;
  // Only the count % 8 valid bits of the last byte survive. Example: count 11 keeps bits 0 to 2 of
  // byte 1, mask (1 << 3) - 1 = 0x07.
  bits[count / 8] &= static_cast<uint8_t>((1u << (count % 8)) - 1);
}

uint64_t count_bits(const uint8_t* bits, uint64_t count) {
  uint64_t n = 0;
  // Whole bytes are counted by popcount, then the last count % 8 bits one at a time.
  for (uint64_t i = 0; i < count / 8; i++) n += static_cast<uint64_t>(__builtin_popcount(bits[i]));
  for (uint64_t i = count / 8 * 8; i < count; i++) n += (bits[i / 8] >> (i % 8)) & 1;
  return n;
}

bool has_bit_missing_in(const uint8_t* a, uint64_t count, const uint8_t* b, size_t b_bytes) {
  const uint64_t bytes = bitfield_bytes(count);
  for (uint64_t i = 0; i < bytes; i++) {
    uint8_t mask = 0xFF;
    // The last byte is masked to its valid bits, so spare bits in `a` never count.
    if (i + 1 == bytes && count % 8) mask = static_cast<uint8_t>((1u << (count % 8)) - 1);
    const uint8_t other = i < b_bytes ? b[i] : 0;
    if (a[i] & ~other & mask) return true;
  }
  return false;
}
