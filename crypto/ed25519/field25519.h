// Arithmetic modulo p = 2^255 - 19 for the Ed25519 curve: five 51-bit limbs
// in 64-bit words, 128-bit products, reduction with the factor 19. Every
// operation leaves its limbs below 2^51 plus a little, so that any result may
// feed any other operation. Internal to crypto/ed25519.
#pragma once

#include <cstdint>
#include <cstring>

// clang-format off

namespace ed25519_internal {

typedef unsigned __int128 u128;

struct fe {
  uint64_t v[5];
};

constexpr uint64_t kMask51 = (uint64_t(1) << 51) - 1;

inline void fe_weak_carry(fe& h) {
  uint64_t c;
  c = h.v[0] >> 51; h.v[0] &= kMask51; h.v[1] += c;
  c = h.v[1] >> 51; h.v[1] &= kMask51; h.v[2] += c;
  c = h.v[2] >> 51; h.v[2] &= kMask51; h.v[3] += c;
  c = h.v[3] >> 51; h.v[3] &= kMask51; h.v[4] += c;
  c = h.v[4] >> 51; h.v[4] &= kMask51; h.v[0] += 19 * c;
}

inline fe fe_zero() { return fe{{0, 0, 0, 0, 0}}; }
inline fe fe_one() { return fe{{1, 0, 0, 0, 0}}; }

inline fe fe_add(const fe& f, const fe& g) {
  fe h;
  for (int i = 0; i < 5; i++) h.v[i] = f.v[i] + g.v[i];
  fe_weak_carry(h);
  return h;
}

// f - g with 2p added first, so that no limb goes negative.
inline fe fe_sub(const fe& f, const fe& g) {
  fe h;
  h.v[0] = f.v[0] + 0xFFFFFFFFFFFDAull - g.v[0];
  for (int i = 1; i < 5; i++) h.v[i] = f.v[i] + 0xFFFFFFFFFFFFEull - g.v[i];
  fe_weak_carry(h);
  return h;
}

inline fe fe_neg(const fe& f) { return fe_sub(fe_zero(), f); }

inline fe fe_carry_wide(u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
  fe h;
  t1 += static_cast<uint64_t>(t0 >> 51);
  h.v[0] = static_cast<uint64_t>(t0) & kMask51;
  t2 += static_cast<uint64_t>(t1 >> 51);
  h.v[1] = static_cast<uint64_t>(t1) & kMask51;
  t3 += static_cast<uint64_t>(t2 >> 51);
  h.v[2] = static_cast<uint64_t>(t2) & kMask51;
  t4 += static_cast<uint64_t>(t3 >> 51);
  h.v[3] = static_cast<uint64_t>(t3) & kMask51;
  uint64_t c = static_cast<uint64_t>(t4 >> 51);
  h.v[4] = static_cast<uint64_t>(t4) & kMask51;
  h.v[0] += c * 19;
  h.v[1] += h.v[0] >> 51;
  h.v[0] &= kMask51;
  return h;
}

inline fe fe_mul(const fe& f, const fe& g) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
  const uint64_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
  u128 t0 = (u128)f0 * g0 + (u128)f1 * g4_19 + (u128)f2 * g3_19 + (u128)f3 * g2_19 +
            (u128)f4 * g1_19;
  u128 t1 = (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4_19 + (u128)f3 * g3_19 +
            (u128)f4 * g2_19;
  u128 t2 = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4_19 +
            (u128)f4 * g3_19;
  u128 t3 = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 + (u128)f4 * g4_19;
  u128 t4 = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 + (u128)f4 * g0;
  return fe_carry_wide(t0, t1, t2, t3, t4);
}

inline fe fe_sq(const fe& f) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const uint64_t f0_2 = 2 * f0, f1_2 = 2 * f1;
  const uint64_t f3_19 = 19 * f3, f4_19 = 19 * f4;
  const uint64_t f3_38 = 2 * f3_19, f4_38 = 2 * f4_19;
  u128 t0 = (u128)f0 * f0 + (u128)f1 * f4_38 + (u128)f2 * f3_38;
  u128 t1 = (u128)f0_2 * f1 + (u128)f2 * f4_38 + (u128)f3 * f3_19;
  u128 t2 = (u128)f0_2 * f2 + (u128)f1 * f1 + (u128)f3 * f4_38;
  u128 t3 = (u128)f0_2 * f3 + (u128)f1_2 * f2 + (u128)f4 * f4_19;
  u128 t4 = (u128)f0_2 * f4 + (u128)f1_2 * f3 + (u128)f2 * f2;
  return fe_carry_wide(t0, t1, t2, t3, t4);
}

// f^(2^n)
inline fe fe_sqn(fe f, int n) {
  for (int i = 0; i < n; i++) f = fe_sq(f);
  return f;
}

// Reads 32 little-endian bytes; bit 255 is ignored.
inline fe fe_frombytes(const uint8_t s[32]) {
  uint64_t w[4];
  for (int i = 0; i < 4; i++) {
    w[i] = 0;
    for (int j = 7; j >= 0; j--) w[i] = (w[i] << 8) | s[8 * i + j];
  }
  fe h;
  h.v[0] = w[0] & kMask51;
  h.v[1] = ((w[0] >> 51) | (w[1] << 13)) & kMask51;
  h.v[2] = ((w[1] >> 38) | (w[2] << 26)) & kMask51;
  h.v[3] = ((w[2] >> 25) | (w[3] << 39)) & kMask51;
  h.v[4] = (w[3] >> 12) & kMask51;
  return h;
}

// The canonical encoding (the value reduced below p).
inline void fe_tobytes(uint8_t s[32], fe h) {
  fe_weak_carry(h);
  fe_weak_carry(h);
  // Now the value is below 2^255 + 2^52; fold bit 255 and above once more.
  uint64_t c;
  for (int round = 0; round < 2; round++) {
    c = h.v[0] >> 51; h.v[0] &= kMask51; h.v[1] += c;
    c = h.v[1] >> 51; h.v[1] &= kMask51; h.v[2] += c;
    c = h.v[2] >> 51; h.v[2] &= kMask51; h.v[3] += c;
    c = h.v[3] >> 51; h.v[3] &= kMask51; h.v[4] += c;
    c = h.v[4] >> 51; h.v[4] &= kMask51; h.v[0] += 19 * c;
  }
  // The value is below 2^255 with every limb below 2^51; subtract p once
  // when it is at least p (that is, when value + 19 reaches 2^255).
  uint64_t q = (h.v[0] + 19) >> 51;
  q = (h.v[1] + q) >> 51;
  q = (h.v[2] + q) >> 51;
  q = (h.v[3] + q) >> 51;
  q = (h.v[4] + q) >> 51;
  h.v[0] += 19 * q;
  c = h.v[0] >> 51; h.v[0] &= kMask51; h.v[1] += c;
  c = h.v[1] >> 51; h.v[1] &= kMask51; h.v[2] += c;
  c = h.v[2] >> 51; h.v[2] &= kMask51; h.v[3] += c;
  c = h.v[3] >> 51; h.v[3] &= kMask51; h.v[4] += c;
  h.v[4] &= kMask51;

  uint64_t w[4];
  w[0] = h.v[0] | (h.v[1] << 51);
  w[1] = (h.v[1] >> 13) | (h.v[2] << 38);
  w[2] = (h.v[2] >> 26) | (h.v[3] << 25);
  w[3] = (h.v[3] >> 39) | (h.v[4] << 12);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 8; j++) s[8 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
}

inline bool fe_isnegative(const fe& f) {
  uint8_t s[32];
  fe_tobytes(s, f);
  return s[0] & 1;
}

inline bool fe_iszero(const fe& f) {
  uint8_t s[32];
  fe_tobytes(s, f);
  uint8_t acc = 0;
  for (int i = 0; i < 32; i++) acc |= s[i];
  return acc == 0;
}

inline bool fe_equal(const fe& f, const fe& g) { return fe_iszero(fe_sub(f, g)); }

// f := g when flag is 1, unchanged when 0, without a branch on flag.
inline void fe_cmov(fe& f, const fe& g, uint64_t flag) {
  uint64_t mask = 0 - flag;
  for (int i = 0; i < 5; i++) f.v[i] ^= mask & (f.v[i] ^ g.v[i]);
}

// z^(2^250 - 1), the common start of both exponent chains; also gives z^11.
inline fe fe_pow2_250_1(const fe& z, fe* z11_out) {
  fe z2 = fe_sq(z);
  fe z9 = fe_mul(fe_sqn(z2, 2), z);
  fe z11 = fe_mul(z9, z2);
  fe t = fe_mul(fe_sq(z11), z9);              // 2^5 - 1
  fe z10 = fe_mul(fe_sqn(t, 5), t);           // 2^10 - 1
  fe z20 = fe_mul(fe_sqn(z10, 10), z10);      // 2^20 - 1
  fe z40 = fe_mul(fe_sqn(z20, 20), z20);      // 2^40 - 1
  fe z50 = fe_mul(fe_sqn(z40, 10), z10);      // 2^50 - 1
  fe z100 = fe_mul(fe_sqn(z50, 50), z50);     // 2^100 - 1
  fe z200 = fe_mul(fe_sqn(z100, 100), z100);  // 2^200 - 1
  if (z11_out) *z11_out = z11;
  return fe_mul(fe_sqn(z200, 50), z50);       // 2^250 - 1
}

// z^(p - 2) = 1/z (0 for 0).
inline fe fe_invert(const fe& z) {
  fe z11;
  fe t = fe_pow2_250_1(z, &z11);
  return fe_mul(fe_sqn(t, 5), z11);  // 2^255 - 21
}

// z^((p - 5) / 8) = z^(2^252 - 3), the core of the square root.
inline fe fe_pow22523(const fe& z) {
  fe t = fe_pow2_250_1(z, nullptr);
  return fe_mul(fe_sqn(t, 2), z);
}

}  // namespace ed25519_internal

// clang-format on
