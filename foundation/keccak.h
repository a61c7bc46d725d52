// Keccak sponge over Keccak-f[1600] with the multi-rate padding pad10*1 and
// no domain-separation bits (the form before FIPS 202): its 256-bit digests
// are the ones third-generation folder keys and identity ids are built on.
#pragma once

#include <cstdint>

// Return codes of every operation.
enum { KECCAK_SUCCESS = 0, KECCAK_FAIL = 1, KECCAK_BAD_HASHLEN = 2 };

struct keccak_state {
  alignas(8) uint8_t state[200];  // 25 lanes of 64 bits, lane (x, y) at x + 5y
  alignas(8) uint8_t queue[192];  // the block being filled
  uint32_t rate;                  // bits absorbed per block
  uint32_t capacity;              // 1600 - rate
  uint32_t bits_in_queue;
  uint32_t fixed_output_length;  // bits keccak_final produces (0 = none fixed)
  int32_t squeezing;             // 0 while absorbing, 1 after padding
  uint32_t bits_available;       // output bits left in the current block
};

// Output lengths 0 (arbitrary), 224, 256, 384 and 512 bits; else 2.
int keccak_init(keccak_state* s, uint32_t output_bits);
// Absorbs `bit_length` bits. A trailing partial byte carries its message bits
// at the most significant end. Fails after output began or after a call whose
// length was not a multiple of 8.
int keccak_update(keccak_state* s, const uint8_t* data, uint64_t bit_length);
// Pads and writes the fixed output length into `out`.
int keccak_final(keccak_state* s, uint8_t* out);

// The sponge underneath (lengths in bits). A trailing partial byte given to
// keccak_absorb carries its bits at the least significant end.
int keccak_sponge_init(keccak_state* s, uint32_t rate, uint32_t capacity);
int keccak_absorb(keccak_state* s, const uint8_t* data, uint64_t bit_length);
int keccak_squeeze(keccak_state* s, uint8_t* out, uint64_t bit_length);
void keccak_f1600(uint8_t state[200]);
