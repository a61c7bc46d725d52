// Arithmetic modulo the Ed25519 group order in 56-bit limbs. Barrett's
// reduction with b = 2^56, k = 5: mu = floor(b^10 / L), valid for any input
// below b^10 = 2^560, which covers hash values and products plus addends.
#include "crypto/ed25519/scalar25519.h"

namespace ed25519_internal {

namespace {

typedef unsigned __int128 u128;

constexpr uint64_t kMask56 = (uint64_t(1) << 56) - 1;

// L and mu in 56-bit limbs.
constexpr uint64_t kL[6] = {0x12631a5cf5d3edull, 0xf9dea2f79cd658ull, 0x14deull, 0x0ull, 0x10000000ull, 0};
constexpr uint64_t kMu[6] = {0x1b399411b7c309ull, 0xed9ce5a30a2c13ull, 0x6215d086329a7ull,
                             0xffffffffffeb21ull, 0xffffffffffffffull, 0xfffffffull};

// x: ten 56-bit limbs.
sc barrett_reduce(const uint64_t x[10]) {
  // q1 = floor(x / b^4): limbs 4..9.
  const uint64_t* q1 = x + 4;
  // q2 = q1 * mu; only q3 = floor(q2 / b^6), its limbs 6..11, is needed.
  uint64_t q2[12];
  u128 acc = 0;
  // Each column adds at most six products below 2^112: no overflow.
  for (int col = 0; col < 11; col++) {
    for (int i = 0; i < 6; i++) {
      int j = col - i;
      if (j >= 0 && j <= 5) acc += (u128)q1[i] * kMu[j];
    }
    q2[col] = static_cast<uint64_t>(acc) & kMask56;
    acc >>= 56;
  }
  q2[11] = static_cast<uint64_t>(acc);
  const uint64_t* q3 = q2 + 6;

  // r2 = (q3 * L) mod b^6, r = (x mod b^6) - r2 mod b^6.
  uint64_t r2[6];
  acc = 0;
  for (int col = 0; col < 6; col++) {
    for (int i = 0; i <= col; i++) acc += (u128)q3[i] * kL[col - i];
    r2[col] = static_cast<uint64_t>(acc) & kMask56;
    acc >>= 56;
  }
  uint64_t r[6];
  uint64_t borrow = 0;
  for (int i = 0; i < 6; i++) {
    uint64_t t = x[i] - r2[i] - borrow;
    borrow = t >> 63;  // limbs are 56 bits: a wrap sets the top bit
    r[i] = t & kMask56;
  }

  // r < 3L: subtract L at most twice, each time without a secret branch.
  for (int round = 0; round < 2; round++) {
    uint64_t t[6];
    borrow = 0;
    for (int i = 0; i < 6; i++) {
      uint64_t d = r[i] - kL[i] - borrow;
      borrow = d >> 63;
      t[i] = d & kMask56;
    }
    uint64_t keep = 0 - borrow;  // all ones when r < L
    for (int i = 0; i < 6; i++) r[i] = (r[i] & keep) | (t[i] & ~keep);
  }
  sc out;
  for (int i = 0; i < 5; i++) out.v[i] = r[i];
  return out;
}

uint64_t load_bytes(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

}  // namespace

sc sc_reduce64(const uint8_t h[64]) {
  uint64_t x[10];
  for (int i = 0; i < 9; i++) x[i] = load_bytes(h + 7 * i, 7);
  x[9] = h[63];
  return barrett_reduce(x);
}

sc sc_frombytes(const uint8_t s[32]) {
  sc a;
  for (int i = 0; i < 4; i++) a.v[i] = load_bytes(s + 7 * i, 7);
  a.v[4] = load_bytes(s + 28, 4);
  return a;
}

void sc_tobytes(uint8_t s[32], const sc& a) {
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 7; j++) s[7 * i + j] = static_cast<uint8_t>(a.v[i] >> (8 * j));
  for (int j = 0; j < 4; j++) s[28 + j] = static_cast<uint8_t>(a.v[4] >> (8 * j));
}

sc sc_muladd(const sc& a, const sc& b, const sc& c) {
  uint64_t x[10];
  u128 acc = 0;
  for (int col = 0; col < 10; col++) {
    if (col < 5) acc += c.v[col];
    for (int i = 0; i < 5; i++) {
      int j = col - i;
      if (j >= 0 && j < 5) acc += (u128)a.v[i] * b.v[j];
    }
    x[col] = static_cast<uint64_t>(acc) & kMask56;
    acc >>= 56;
  }
  return barrett_reduce(x);
}

}  // namespace ed25519_internal
