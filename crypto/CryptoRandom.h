// The process-wide cryptographic random generator (libtomcrypt's Yarrow),
// seeded once from the operating system: the secrets of the SRP handshake
// come from it.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills `out` with `length` random bytes, seeding the generator first when
// needed. 0 on success, -1 when the generator cannot be seeded (no entropy
// source delivered anything) or fails; `out` is then zeroed.
int srp_random(uint8_t* out, int length);

// Seeds the generator now if it is not seeded yet. True once seeded.
bool crypto_random_seed();

// The entropy sources, in seeding order. Each fills `n` bytes and answers
// how many it delivered (0 on failure).
struct CryptoRandomSources {
  size_t (*system)(uint8_t* out, size_t n);   // libtomcrypt's system source
  size_t (*urandom)(uint8_t* out, size_t n);  // "/dev/urandom"
  size_t (*kernel)(uint8_t* out, size_t n);   // last resort: getrandom
};
// Replaces the sources (null restores the real ones) and drops the current
// seed, so the next use seeds again. For tests.
void crypto_random_use_sources(const CryptoRandomSources* sources);
