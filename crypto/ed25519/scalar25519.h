// Scalars modulo the Ed25519 group order L = 2^252 + 27742317777372353535851937790883648493:
// five 56-bit limbs, 512-bit hash values reduced with Barrett reduction and a
// final constant-time conditional subtraction. Internal to crypto/ed25519.
#pragma once

#include <cstdint>

namespace ed25519_internal {

struct sc {
  uint64_t v[5];  // value = sum v[i] * 2^(56 i), v[i] < 2^56
};

// 64 little-endian bytes (a SHA-512 digest) reduced modulo L.
sc sc_reduce64(const uint8_t h[64]);
// (a * b + c) mod L; a and b may be up to 2^256, c below 2^256.
sc sc_muladd(const sc& a, const sc& b, const sc& c);
// 32 little-endian bytes, not reduced.
sc sc_frombytes(const uint8_t s[32]);
void sc_tobytes(uint8_t s[32], const sc& a);

}  // namespace ed25519_internal
