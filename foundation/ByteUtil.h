// Small byte routines: bit order reversal of bitfields, backward comparison,
// copying with the end returned, and heap copies.
#pragma once

#include <cstddef>
#include <cstdint>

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
