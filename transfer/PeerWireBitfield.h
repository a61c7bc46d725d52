// Piece bitfields as the peer wire sends them and as the transfer keeps them.
// On the wire, piece i is bit i of byte i / 8 counted from the most
// significant bit; in memory (the transfer's bitfields and a connection's
// copy of the remote's) it is counted from the least significant bit. The
// conversion happens where bytes cross the wire, nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>

// Converts `bytes` bytes of a wire bitfield into memory order (or back: the
// conversion is its own inverse). `out` may equal `in`.
void wire_bits_to_memory(const uint8_t* in, size_t bytes, uint8_t* out);
void memory_bits_to_wire(const uint8_t* in, size_t bytes, uint8_t* out);

// Bytes that hold `bits` bits.
inline uint64_t bitfield_bytes(uint64_t bits) { return (bits + 7) / 8; }

// Clears the bits of the last byte beyond `bits` (memory order).
void clear_spare_bits(uint8_t* bits, uint64_t count);
// Set bits among the first `count` (memory order).
uint64_t count_bits(const uint8_t* bits, uint64_t count);
// Whether `a` has a bit set among the first `count` that `b` lacks; bytes
// past `b_bytes` count as clear.
bool has_bit_missing_in(const uint8_t* a, uint64_t count, const uint8_t* b, size_t b_bytes);
