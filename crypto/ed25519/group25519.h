// Points of the Ed25519 curve in extended coordinates: decoding and encoding,
// constant-time multiples of the base point (signed radix-16 digits over a
// precomputed table), and the variable-time double multiplication that
// verification uses. Internal to crypto/ed25519.
#pragma once

#include <cstdint>

#include "crypto/ed25519/field25519.h"

namespace ed25519_internal {

// x = X/Z, y = Y/Z, x*y = T/Z.
struct ge_p3 {
  fe X, Y, Z, T;
};

// RFC 8032 decoding: false when the bytes are no curve point (y not below p,
// no square root, or x = 0 with the sign bit set).
bool ge_frombytes(ge_p3& h, const uint8_t s[32]);
void ge_tobytes(uint8_t s[32], const ge_p3& h);
ge_p3 ge_neg(const ge_p3& p);

// a times the base point; a[31] must be at most 127. Runs in time that does
// not depend on a.
void ge_scalarmult_base(ge_p3& h, const uint8_t a[32]);

// a*A + b*B (B the base point) for public a, b below 2^253, encoded into s.
void ge_double_scalarmult_vartime_tobytes(uint8_t s[32], const uint8_t a[32], const ge_p3& A, const uint8_t b[32]);

}  // namespace ed25519_internal
