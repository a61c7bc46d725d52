// Ed25519 group operations (twisted Edwards, a = -1) with the unified
// extended-coordinate formulas, and the two base-point tables built once per
// process on first use: j * 256^i * B for j = 1..8, i = 0..31 (fixed window),
// and the odd multiples B, 3B, ..., 63B (sliding window).
#include "crypto/ed25519/group25519.h"

#include <cstring>

namespace ed25519_internal {

namespace {

// kD is the factor on y^2 in the denominator v = kD*y^2 + 1 that ge_frombytes builds, and kD2 is
// the factor that to_cached folds into T and to_precomp folds into x*y, so each addition needs
// only one multiply by q.T2d or q.xy2d.
constexpr fe kD = {
    {0x34dca135978a3ull, 0x1a8283b156ebdull, 0x5e7a26001c029ull, 0x739c663a03cbbull, 0x52036cee2b6ffull}};
constexpr fe kD2 = {
    {0x69b9426b2f159ull, 0x35050762add7aull, 0x3cf44c0038052ull, 0x6738cc7407977ull, 0x2406d9dc56dffull}};
// ge_frombytes multiplies a candidate root by this when v*x^2 comes out as -u; that turns it into
// a root of u/v only because its square is -1 modulo p.
constexpr fe kSqrtM1 = {
    {0x61b274a0ea0b0ull, 0xd5a5fc8f189dull, 0x7ef5e9cbd0c60ull, 0x78595a6804c9eull, 0x2b8324804fc1dull}};

// Projective (X:Y:Z), the input of doubling.
struct ge_p2 {
  // T is left out because dbl never reads it, which saves the fourth multiplication that to_p3
  // pays.
  fe X, Y, Z;
};
// Completed ((X:Z), (Y:T)), the output of additions and doublings.
struct ge_p1p1 {
  // Reading the conversions below, x = X/Z and y = Y/T: to_p3 forms X*T, Y*Z and Z*T, and
  // X*T/(Z*T) = X/Z.
  fe X, Y, Z, T;
};
// Affine (y + x, y - x, 2dxy).
struct ge_precomp {
  // Z is taken as 1, so madd and msub skip the Z product; the identity is (1, 1, 0) because x = 0
  // and y = 1.
  fe yplusx, yminusx, xy2d;
};
// (Y + X, Y - X, Z, 2dT).
struct ge_cached {
  fe YplusX, YminusX, Z, T2d;
};

// The neutral point, x = 0 and y = 1, with T = x*y = 0.
ge_p3 p3_identity() { return ge_p3{fe_zero(), fe_one(), fe_one(), fe_zero()}; }
ge_p2 p2_identity() { return ge_p2{fe_zero(), fe_one(), fe_one()}; }
ge_precomp precomp_identity() { return ge_precomp{fe_one(), fe_one(), fe_zero()}; }

ge_p2 to_p2(const ge_p3& p) { return ge_p2{p.X, p.Y, p.Z}; }

ge_p2 to_p2(const ge_p1p1& p) { return ge_p2{fe_mul(p.X, p.T), fe_mul(p.Y, p.Z), fe_mul(p.Z, p.T)}; }

// This is to_p2 plus X*Y for T; use it only when the result feeds add, madd or a table.
ge_p3 to_p3(const ge_p1p1& p) { return ge_p3{fe_mul(p.X, p.T), fe_mul(p.Y, p.Z), fe_mul(p.Z, p.T), fe_mul(p.X, p.Y)}; }

ge_cached to_cached(const ge_p3& p) { return ge_cached{fe_add(p.Y, p.X), fe_sub(p.Y, p.X), p.Z, fe_mul(p.T, kD2)}; }

// One field inversion per call is slow; it runs only while the tables are built.
ge_precomp to_precomp(const ge_p3& p) {
  fe recip = fe_invert(p.Z);
  fe x = fe_mul(p.X, recip), y = fe_mul(p.Y, recip);
  return ge_precomp{fe_add(y, x), fe_sub(y, x), fe_mul(fe_mul(x, y), kD2)};
}

// T is not read. Completed result: Y = y^2 + x^2, Z = y^2 - x^2, X = (x+y)^2 - Y = 2xy, T = 2Z^2 -
// Z.
ge_p1p1 dbl(const ge_p2& p) {
  fe xx = fe_sq(p.X), yy = fe_sq(p.Y);
  fe zz2 = fe_add(fe_sq(p.Z), fe_sq(p.Z));
  fe sum = fe_sq(fe_add(p.X, p.Y));
  ge_p1p1 r;
  r.Y = fe_add(yy, xx);
  r.Z = fe_sub(yy, xx);
  r.X = fe_sub(sum, r.Y);
  r.T = fe_sub(zz2, r.Z);
  return r;
}

// The same formula serves any pair of points, so no branch depends on the inputs.
ge_p1p1 add(const ge_p3& p, const ge_cached& q) {
  fe a = fe_mul(fe_add(p.Y, p.X), q.YplusX);
  fe b = fe_mul(fe_sub(p.Y, p.X), q.YminusX);
  fe c = fe_mul(q.T2d, p.T);
  fe zz = fe_mul(p.Z, q.Z);
  fe d = fe_add(zz, zz);
  return ge_p1p1{fe_sub(a, b), fe_add(a, b), fe_add(d, c), fe_sub(d, c)};
}

// This is add with q's Y+X and Y-X swapped and the sign of c flipped, which adds the negation of q
// (x and T change sign) without building it.
ge_p1p1 sub(const ge_p3& p, const ge_cached& q) {
  fe a = fe_mul(fe_add(p.Y, p.X), q.YminusX);
  fe b = fe_mul(fe_sub(p.Y, p.X), q.YplusX);
  fe c = fe_mul(q.T2d, p.T);
  fe zz = fe_mul(p.Z, q.Z);
  fe d = fe_add(zz, zz);
  return ge_p1p1{fe_sub(a, b), fe_add(a, b), fe_sub(d, c), fe_add(d, c)};
}

ge_p1p1 madd(const ge_p3& p, const ge_precomp& q) {
  fe a = fe_mul(fe_add(p.Y, p.X), q.yplusx);
  fe b = fe_mul(fe_sub(p.Y, p.X), q.yminusx);
  fe c = fe_mul(q.xy2d, p.T);
  fe d = fe_add(p.Z, p.Z);
  return ge_p1p1{fe_sub(a, b), fe_add(a, b), fe_add(d, c), fe_sub(d, c)};
}

ge_p1p1 msub(const ge_p3& p, const ge_precomp& q) {
  fe a = fe_mul(fe_add(p.Y, p.X), q.yminusx);
  fe b = fe_mul(fe_sub(p.Y, p.X), q.yplusx);
  fe c = fe_mul(q.xy2d, p.T);
  fe d = fe_add(p.Z, p.Z);
  return ge_p1p1{fe_sub(a, b), fe_add(a, b), fe_sub(d, c), fe_add(d, c)};
}

// These are 32*8 + 32 affine entries built once by build_tables.
struct BaseTables {
  ge_precomp window[32][8];  // window[i][j-1] = j * 256^i * B
  ge_precomp odd[32];        // odd[i] = (2i + 1) * B
};

BaseTables build_tables() {
  static const uint8_t kBaseEncoding[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                            0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                            0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  BaseTables t;
  ge_p3 base;
  ge_frombytes(base, kBaseEncoding);

  ge_p3 p = base;
  // Row i starts from p = 256^i * B. The inner loop stores m, then m+p, up to 8p, and eight
  // doublings then multiply p by 256 for the next row.
  for (int i = 0; i < 32; i++) {
    ge_cached pc = to_cached(p);
    ge_p3 m = p;
    for (int j = 0; j < 8; j++) {
      t.window[i][j] = to_precomp(m);
      m = to_p3(add(m, pc));
    }
    for (int k = 0; k < 8; k++) p = to_p3(dbl(to_p2(p)));
  }

  // twice = 2B, so q steps through B, 3B, 5B and so on, and odd[i] = (2i + 1) * B.
  ge_cached twice = to_cached(to_p3(dbl(to_p2(base))));
  ge_p3 q = base;
  for (int i = 0; i < 32; i++) {
    t.odd[i] = to_precomp(q);
    q = to_p3(add(q, twice));
  }
  return t;
}

const BaseTables& tables() {
  // A function-local static is built on first call; C++11 makes that initialisation happen once
  // even with concurrent callers.
  static const BaseTables t = build_tables();
  return t;
}

void cmov(ge_precomp& t, const ge_precomp& u, uint64_t flag) {
  fe_cmov(t.yplusx, u.yplusx, flag);
  fe_cmov(t.yminusx, u.yminusx, flag);
  fe_cmov(t.xy2d, u.xy2d, flag);
}

// a^b is at most 255, so subtracting 1 wraps to set the top bit only when a == b. For 3 and 3, 0 -
// 1 gives 1; for 3 and 5, 6 - 1 = 5 gives 0.
uint64_t equal(uint8_t a, uint8_t b) { return (uint64_t(a ^ b) - 1) >> 63; }

// The entry for digit b (-8..8) at position pos, read without branching or
// indexing on b.
ge_precomp select(const BaseTables& tab, int pos, int8_t b) {
  uint64_t negative = static_cast<uint64_t>(static_cast<int64_t>(b)) >> 63;
  // This gives |b| without a branch. For b = -5, the mask keeps b, -10 is subtracted, and the
  // result is 5. For b = 3 the mask is 0 and the result stays 3.
  uint8_t babs = static_cast<uint8_t>(b - ((-static_cast<int>(negative) & b) << 1));
  // Digit 0 matches no j, so it leaves this identity; all eight entries are read for every digit.
  ge_precomp t = precomp_identity();
  for (int j = 0; j < 8; j++) cmov(t, tab.window[pos][j], equal(babs, static_cast<uint8_t>(j + 1)));
  // Negating an affine point swaps y+x with y-x and negates 2dxy.
  ge_precomp minus{t.yminusx, t.yplusx, fe_neg(t.xy2d)};
  cmov(t, minus, negative);
  return t;
}

// Width-w non-adjacent form of a 256-bit little-endian number below 2^253:
// odd digits of magnitude below 2^(w-1), at least w positions apart.
void sliding_digits(int8_t naf[256], const uint8_t s[32], int w) {
  // x[4] stays zero so that x[idx + 1] exists when idx is 3.
  uint64_t x[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < 32; i++) x[i / 8] |= uint64_t(s[i]) << (8 * (i % 8));
  memset(naf, 0, 256);
  const uint64_t width = uint64_t(1) << w, mask = width - 1;
  uint64_t carry = 0;
  int pos = 0;
  while (pos < 256) {
    int idx = pos / 64, bit = pos % 64;
    // When bit < 64 - w the window lies inside x[idx]; otherwise it joins the low bits of the next
    // word. bit is never 0 on that path, so the shift stays below 64.
    uint64_t buf = bit < 64 - w ? x[idx] >> bit : (x[idx] >> bit) | (x[idx + 1] << (64 - bit));
    uint64_t window = carry + (buf & mask);
    if ((window & 1) == 0) {
      pos++;
      continue;
    }
    // For w = 5, window 27 is at least 16, so the digit is 27 - 32 = -5 and carry 1 adds 32 back
    // at position pos + 5.
    if (window < width / 2) {
      carry = 0;
      naf[pos] = static_cast<int8_t>(window);
    } else {
      carry = 1;
      naf[pos] = static_cast<int8_t>(static_cast<int64_t>(window) - static_cast<int64_t>(width));
    }
    pos += w;
  }
}

}  // namespace

bool ge_frombytes(ge_p3& h, const uint8_t s[32]) {
  fe y = fe_frombytes(s);
  uint8_t canonical[32];
  fe_tobytes(canonical, y);
  // fe_frombytes drops bit 255 and a y of p or more reduces, so re-encoding and comparing all but
  // the sign bit rejects non-canonical y.
  uint8_t diff = static_cast<uint8_t>((canonical[31] ^ s[31]) & 0x7F);
  for (int i = 0; i < 31; i++) diff |= canonical[i] ^ s[i];
  if (diff) return false;  // y is not below p

  fe yy = fe_sq(y);
  fe u = fe_sub(yy, fe_one());
  fe v = fe_add(fe_mul(yy, kD), fe_one());
  fe v3 = fe_mul(fe_sq(v), v);
  fe v7 = fe_mul(fe_sq(v3), v);
  // x = u*v^3 * (u*v^7)^((p-5)/8) is a root of u/v up to a factor; the check below accepts it or
  // fixes it with kSqrtM1.
  fe x = fe_mul(fe_mul(u, v3), fe_pow22523(fe_mul(u, v7)));
  fe vxx = fe_mul(v, fe_sq(x));
  if (!fe_equal(vxx, u)) {
    if (!fe_equal(vxx, fe_neg(u))) return false;
    x = fe_mul(x, kSqrtM1);
  }
  int sign = s[31] >> 7;
  // Zero has no negative, so the sign bit cannot be honoured.
  if (fe_iszero(x) && sign) return false;
  if (static_cast<int>(fe_isnegative(x)) != sign) x = fe_neg(x);
  h = ge_p3{x, y, fe_one(), fe_mul(x, y)};
  return true;
}

void ge_tobytes(uint8_t s[32], const ge_p3& h) {
  fe recip = fe_invert(h.Z);
  fe x = fe_mul(h.X, recip), y = fe_mul(h.Y, recip);
  // fe_tobytes outputs a value below p, so bit 255 is clear before the sign of x goes in.
  fe_tobytes(s, y);
  s[31] = static_cast<uint8_t>(s[31] ^ (fe_isnegative(x) << 7));
}

ge_p3 ge_neg(const ge_p3& p) { return ge_p3{fe_neg(p.X), p.Y, p.Z, fe_neg(p.T)}; }

void ge_scalarmult_base(ge_p3& h, const uint8_t a[32]) {
  const BaseTables& tab = tables();
  // Signed radix-16 digits: a = sum e[i] 16^i with -8 <= e[i] < 8 (e[63] <= 8).
  int8_t e[64];
  for (int i = 0; i < 32; i++) {
    e[2 * i] = static_cast<int8_t>(a[i] & 15);
    e[2 * i + 1] = static_cast<int8_t>(a[i] >> 4);
  }
  int8_t carry = 0;
  for (int i = 0; i < 63; i++) {
    e[i] = static_cast<int8_t>(e[i] + carry);
    // Nibbles of 8 or more borrow from the next digit. For a[0] = 0x1C: 12 becomes -4 with carry
    // 1, then e[1] = 1 + 1 = 2, and -4 + 2*16 = 28. e[63] stays at most 8 only when a[31] is at
    // most 127.
    carry = static_cast<int8_t>((e[i] + 8) >> 4);
    e[i] = static_cast<int8_t>(e[i] - carry * 16);
  }
  e[63] = static_cast<int8_t>(e[63] + carry);

  // Odd digits first (16 * sum e[2i+1] 256^i), times 16, then the even ones.
  h = p3_identity();
  // Odd digit i = 2k+1 weighs 16 * 256^k, so it uses row k. The four doublings then supply the
  // factor 16, the first three in p2 form without T.
  for (int i = 1; i < 64; i += 2) h = to_p3(madd(h, select(tab, i / 2, e[i])));
  ge_p2 s2 = to_p2(dbl(to_p2(h)));
  s2 = to_p2(dbl(s2));
  s2 = to_p2(dbl(s2));
  h = to_p3(dbl(s2));
  for (int i = 0; i < 64; i += 2) h = to_p3(madd(h, select(tab, i / 2, e[i])));
}

void ge_double_scalarmult_vartime_tobytes(uint8_t s[32], const uint8_t a[32], const ge_p3& A, const uint8_t b[32]) {
  const BaseTables& tab = tables();
  int8_t naf_a[256], naf_b[256];
  sliding_digits(naf_a, a, 5);
  // Width 5 gives odd A digits up to 15, which ai[digit/2] covers; width 7 gives digits up to 63,
  // which odd[digit/2] covers. Digit 5 reads ai[2] = 5A.
  sliding_digits(naf_b, b, 7);

  // A, 3A, ..., 15A.
  ge_cached ai[8];
  ai[0] = to_cached(A);
  ge_p3 a2 = to_p3(dbl(to_p2(A)));
  for (int i = 1; i < 8; i++) ai[i] = to_cached(to_p3(add(a2, ai[i - 1])));
  // add(a2, ai[i-1]) gives 2A + (2i-1)A.

  int i = 255;
  while (i >= 0 && !naf_a[i] && !naf_b[i]) i--;
  ge_p2 r = p2_identity();
  // Double-and-add from the highest nonzero position. r stays in p2 form, and only additions pay
  // for to_p3.
  for (; i >= 0; i--) {
    ge_p1p1 t = dbl(r);
    if (naf_a[i] > 0)
      t = add(to_p3(t), ai[naf_a[i] / 2]);
    else if (naf_a[i] < 0)
      t = sub(to_p3(t), ai[-naf_a[i] / 2]);
    if (naf_b[i] > 0)
      t = madd(to_p3(t), tab.odd[naf_b[i] / 2]);
    else if (naf_b[i] < 0)
      t = msub(to_p3(t), tab.odd[-naf_b[i] / 2]);
    r = to_p2(t);
  }
  // This encodes exactly as ge_tobytes does, so callers can compare bytes directly.
  fe recip = fe_invert(r.Z);
  fe x = fe_mul(r.X, recip), y = fe_mul(r.Y, recip);
  fe_tobytes(s, y);
  s[31] = static_cast<uint8_t>(s[31] ^ (fe_isnegative(x) << 7));
}

}  // namespace ed25519_internal
