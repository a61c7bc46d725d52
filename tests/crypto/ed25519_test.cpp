// Ed25519: RFC 8032 known answers, agreement with OpenSSL's own Ed25519 on
// random keys and messages, refusal of any flipped bit, the signature and key
// encodings that verification refuses or (as documented) accepts, the scalar
// and field reductions at their edges, and the key objects.
#include "crypto/ed25519/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/ed25519/ED25519Keys.h"
#include "crypto/ed25519/field25519.h"
#include "crypto/ed25519/scalar25519.h"
#include "foundation/qvlog.h"
#include "tests/common/hex.h"

using testhex::bytes;
using testhex::hex;

namespace {

// Hex texts for one RFC 8032 vector. The seed is the 32-byte private part, and an empty message
// string means a zero-length message.
struct Rfc8032Case {
  const char *seed, *public_key, *message, *signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Rfc8032Case kRfc[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
};

const char* kOrderHex = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";  // L, LE

// Copies bytes into the project's Vector, the type the key objects take and return.
Vector<uint8_t> vec(const std::vector<uint8_t>& b) {
  Vector<uint8_t> v;
  v.append(b.data(), static_cast<int64_t>(b.size()));
  return v;
}

// 32-byte little-endian a + m * b (m small), carried over all 32 bytes.
std::vector<uint8_t> add_multiple(std::vector<uint8_t> a, const std::vector<uint8_t>& b, int m) {
  unsigned carry = 0;
  for (size_t i = 0; i < 32; i++) {
    // v stays small: with m at most 8, v ≤ 255 + 8·255 + carry. For example a[0] = ff, b[0] = 01,
    // m = 2 gives v = 0x101, a[0] = 01 and carry 1. A carry out of byte 31 is dropped, so the sum
    // is taken modulo 2^256.
    unsigned v = a[i] + m * b[i] + carry;
    a[i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  return a;
}

// Reference signer: OpenSSL derives the public key from the same 32-byte seed and signs in one
// shot, with no digest argument, as Ed25519 requires. Both objects are freed on every path, and a
// null key makes the result false.
bool openssl_sign(const uint8_t seed[32], const std::vector<uint8_t>& msg, uint8_t pub[32], uint8_t sig[64]) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
  size_t pub_len = 32, sig_len = 64;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = key && EVP_PKEY_get_raw_public_key(key, pub, &pub_len) == 1 &&
            EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, sig, &sig_len, msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

TEST(Ed25519, Rfc8032Vectors) {
  for (const Rfc8032Case& c : kRfc) {
    std::vector<uint8_t> seed = bytes(c.seed), msg = bytes(c.message);
    uint8_t pub[32], priv[64], sig[64];
    ASSERT_TRUE(ed25519_create_keypair(seed.data(), seed.size(), pub, priv));
    EXPECT_EQ(hex(pub, 32), c.public_key);
    // The 64-byte private form is the seed followed by the public key.
    EXPECT_EQ(hex(priv, 32), c.seed);
    EXPECT_EQ(hex(priv + 32, 32), c.public_key);
    ASSERT_TRUE(ed25519_sign(msg.data(), msg.size(), priv, sig));
    EXPECT_EQ(hex(sig, 64), c.signature);
    EXPECT_TRUE(ed25519_verify(msg.data(), msg.size(), bytes(c.signature).data(), pub));

    // The key object built from the same seed must give the RFC signature too, since Ed25519
    // signing is deterministic.
    ED25519PrivateKey key(vec(seed));
    ASSERT_TRUE(key.IsValid());
    Vector<uint8_t> s = key.Sign(msg.data(), msg.size());
    EXPECT_EQ(hex(s.begin(), size_t(s.size())), c.signature);
    auto public_key = key.GetPublicKey();
    ASSERT_TRUE(public_key && public_key->IsValid());
    EXPECT_EQ(hex(public_key->bytes().begin(), 32), c.public_key);
    EXPECT_TRUE(public_key->Verify(msg.data(), msg.size(), s.begin()));
  }
}

TEST(Ed25519, AgreesWithOpenSsl) {
  // A fixed seed makes the 64 rounds repeat exactly; message lengths range from 0 to 299 bytes.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 64; round++) {
    uint8_t seed[32];
    for (auto& b : seed) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> msg(rng() % 300);
    for (auto& b : msg) b = static_cast<uint8_t>(rng());

    uint8_t their_pub[32], their_sig[64], our_pub[32], our_sig[64];
    ASSERT_TRUE(openssl_sign(seed, msg, their_pub, their_sig));
    // This two-part API takes the seed and public key separately. Its verify call returns an int
    // where 0 means accepted, unlike the bool of ed25519_verify.
    ed25519_public_key_from_seed(seed, our_pub);
    ed25519_sign_message(msg.data(), msg.size(), seed, our_pub, our_sig);
    ASSERT_EQ(hex(our_pub, 32), hex(their_pub, 32)) << round;
    ASSERT_EQ(hex(our_sig, 64), hex(their_sig, 64)) << round;
    ASSERT_EQ(ed25519_verify_signature(msg.data(), msg.size(), their_pub, their_sig), 0);
  }
}

TEST(Ed25519, AnyFlippedBitIsRefused) {
  std::vector<uint8_t> seed = bytes(kRfc[2].seed), msg = bytes("af82c0ffee00");
  uint8_t pub[32], priv[64], sig[64];
  ed25519_create_keypair(seed.data(), 32, pub, priv);
  ed25519_sign(msg.data(), msg.size(), priv, sig);
  ASSERT_TRUE(ed25519_verify(msg.data(), msg.size(), sig, pub));

  for (size_t bit = 0; bit < 8 * msg.size(); bit++) {
    std::vector<uint8_t> m = msg;
    m[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(ed25519_verify(m.data(), m.size(), sig, pub)) << "message bit " << bit;
  }
  // A message shorter by its last byte must also fail, not only a changed bit.
  EXPECT_FALSE(ed25519_verify(msg.data(), msg.size() - 1, sig, pub));
  // All 256 public-key bits are flipped, including bit 255, the x sign bit; each changed key must
  // be refused, whether it fails to decode or just fails the equation.
  for (size_t bit = 0; bit < 256; bit++) {
    uint8_t k[32];
    memcpy(k, pub, 32);
    k[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(ed25519_verify(msg.data(), msg.size(), sig, k)) << "key bit " << bit;
  }
  // All 512 signature bits are flipped: the 32 bytes of R and the 32 bytes of S.
  for (size_t bit = 0; bit < 512; bit++) {
    uint8_t s[64];
    memcpy(s, sig, 64);
    s[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(ed25519_verify(msg.data(), msg.size(), s, pub)) << "signature bit " << bit;
  }
}

// S is not checked against the group order: S + L (below 2^253) satisfies the
// equation and is accepted. Anything with a top bit of byte 63 set is refused
// before the equation, even S + 2L, S + 4L, S + 8L that would satisfy it.
TEST(Ed25519, ScalarRangeRule) {
  std::vector<uint8_t> seed = bytes(kRfc[1].seed), msg = bytes(kRfc[1].message);
  std::vector<uint8_t> pub = bytes(kRfc[1].public_key), sig = bytes(kRfc[1].signature);
  std::vector<uint8_t> s(sig.begin() + 32, sig.end()), order = bytes(kOrderHex);
  struct Case {
    int multiple;
    bool accepted;
  } cases[] = {{0, true}, {1, true}, {2, false}, {4, false}, {8, false}};
  for (const Case& c : cases) {
    // R, the first 32 bytes, is kept and only S is replaced by S + m·L; m = 0 is the untouched RFC
    // signature, which must still pass.
    std::vector<uint8_t> s2 = add_multiple(s, order, c.multiple);
    std::vector<uint8_t> forged(sig.begin(), sig.begin() + 32);
    forged.insert(forged.end(), s2.begin(), s2.end());
    EXPECT_EQ(ed25519_verify(msg.data(), msg.size(), forged.data(), pub.data()), c.accepted)
        << "S + " << c.multiple << "L";
  }
}

TEST(Ed25519, PublicKeysThatAreNoPointAreRefused) {
  std::vector<uint8_t> msg = bytes(kRfc[1].message), sig = bytes(kRfc[1].signature);
  const char* bad_keys[] = {
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
      "0200000000000000000000000000000000000000000000000000000000000000",  // y = 2: no x
      "0100000000000000000000000000000000000000000000000000000000000080",  // x = 0, sign 1
  };
  // A key that does not decode to a curve point yields -1 before any signature arithmetic.
  for (const char* k : bad_keys)
    EXPECT_EQ(ed25519_verify_signature(msg.data(), msg.size(), bytes(k).data(), sig.data()), -1) << k;
}

TEST(Ed25519, ShortSeedsArePaddedLongOnesRefused) {
  std::vector<uint8_t> seed20 = bytes("0102030405060708090a0b0c0d0e0f1011121314");
  std::vector<uint8_t> seed32 = seed20;
  // A 20-byte seed is treated as if zero-padded to 32 bytes, so both calls must give identical key
  // pairs.
  seed32.resize(32, 0);
  uint8_t pub20[32], priv20[64], pub32[32], priv32[64];
  ASSERT_TRUE(ed25519_create_keypair(seed20.data(), 20, pub20, priv20));
  ASSERT_TRUE(ed25519_create_keypair(seed32.data(), 32, pub32, priv32));
  EXPECT_EQ(hex(pub20, 32), hex(pub32, 32));
  EXPECT_EQ(hex(priv20, 64), hex(priv32, 64));

  std::vector<uint8_t> seed33(33, 1);
  uint64_t reports = assert_failed_count();
  // Seeds over 32 bytes are refused with exactly one failed assertion.
  EXPECT_FALSE(ed25519_create_keypair(seed33.data(), 33, pub20, priv20));
  EXPECT_EQ(assert_failed_count(), reports + 1);
}

TEST(Ed25519, KeyObjects) {
  // Lengths just around 32 and zero: each makes an invalid public and private key object.
  for (size_t n : {0u, 31u, 33u}) {
    ED25519PublicKey k(vec(std::vector<uint8_t>(n, 5)));
    EXPECT_FALSE(k.IsValid());
    SerializedBlob blob = k.Serialize();
    EXPECT_EQ(blob.status, -1);
    EXPECT_TRUE(blob.bytes.empty());
    uint8_t sig[64] = {};
    // Verify on an invalid key answers false even with a null message of length 0.
    EXPECT_FALSE(k.Verify(nullptr, 0, sig));
    ED25519PrivateKey p(vec(std::vector<uint8_t>(n, 5)));
    EXPECT_FALSE(p.IsValid());
    EXPECT_EQ(p.Serialize().status, -1);
    uint64_t reports = assert_failed_count();
    EXPECT_TRUE(p.Sign(sig, 1).empty());
    EXPECT_EQ(p.GetPublicKey(), nullptr);
    // Sign and GetPublicKey on an invalid private key each record one failed assertion.
    EXPECT_EQ(assert_failed_count(), reports + 2);
  }

  // A fresh random key: serialised as its seed only, and reloaded from it.
  ED25519PrivateKey fresh;
  ASSERT_TRUE(fresh.IsValid());
  SerializedBlob blob = fresh.Serialize();
  ASSERT_EQ(blob.status, 0);
  ASSERT_EQ(blob.bytes.size(), 32);
  // Reloading from the 32-byte seed alone must give the same public key.
  ED25519PrivateKey reloaded(blob.bytes);
  auto a = fresh.GetPublicKey(), b = reloaded.GetPublicKey();
  EXPECT_EQ(hex(a->bytes().begin(), 32), hex(b->bytes().begin(), 32));
  SerializedBlob pub_blob = a->Serialize();
  EXPECT_EQ(pub_blob.status, 0);
  EXPECT_EQ(hex(pub_blob.bytes.begin(), 32), hex(a->bytes().begin(), 32));

  const char msg[] = "20-byte SHA-1 digest";
  Vector<uint8_t> sig = fresh.Sign(reinterpret_cast<const uint8_t*>(msg), 20);
  // This Verify overload takes the signature length, and anything but 64 bytes is refused.
  EXPECT_TRUE(b->Verify(reinterpret_cast<const uint8_t*>(msg), 20, sig.begin(), 64));
  EXPECT_FALSE(b->Verify(reinterpret_cast<const uint8_t*>(msg), 20, sig.begin(), 63));
  ED25519PrivateKey other;
  // A signature from one random key must not verify under another.
  EXPECT_FALSE(other.GetPublicKey()->Verify(reinterpret_cast<const uint8_t*>(msg), 20, sig.begin()));
}

// The reductions against OpenSSL's big numbers, at the values where a carry
// or a final subtraction is easiest to get wrong.
TEST(Ed25519Arithmetic, ScalarReductionMatchesBigNumbers) {
  using namespace ed25519_internal;
  // Every reduction result is compared with BN_nnmod modulo the order L read from kOrderHex.
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *order = BN_new(), *x = BN_new(), *r = BN_new(), *t = BN_new();
  std::vector<uint8_t> order_le = bytes(kOrderHex);
  BN_lebin2bn(order_le.data(), 32, order);

  std::vector<BIGNUM*> inputs;
  auto add_input = [&](BIGNUM* v) { inputs.push_back(v); };
  // k * L + d for many k (including the largest below 2^512) and d in -2..2.
  for (const char* k_hex : {"0", "1", "2", "3", "ffff", "ffffffffffffffffffffffffffffffff",
                            "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}) {
    for (int d = -2; d <= 2; d++) {
      // BN_hex2bn allocates k, which is freed after each product. With k = 0 and d < 0 the value
      // is negative and is skipped, as is anything over 512 bits.
      BIGNUM* k = nullptr;
      BN_hex2bn(&k, k_hex);
      BIGNUM* v = BN_new();
      BN_mul(v, k, order, ctx);
      BN_set_word(t, static_cast<BN_ULONG>(d < 0 ? -d : d));
      if (d < 0)
        BN_sub(v, v, t);
      else
        BN_add(v, v, t);
      BN_free(k);
      if (BN_is_negative(v) || BN_num_bits(v) > 512) {
        BN_free(v);
        continue;
      }
      add_input(v);
    }
  }
  BIGNUM* top = BN_new();
  // 2^512 - 1 is the largest input a 64-byte reduction can see.
  BN_set_bit(top, 512);
  BN_sub_word(top, 1);
  add_input(top);  // 2^512 - 1
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; i++) {
    uint8_t raw[64];
    for (auto& b : raw) b = static_cast<uint8_t>(rng());
    // Every fourth value has an all-ones top half and the next a zero bottom half, to push the
    // carries between the halves.
    if (i % 4 == 1) memset(raw + 32, 0xFF, 32);
    if (i % 4 == 2) memset(raw, 0, 32);
    BIGNUM* v = BN_new();
    BN_lebin2bn(raw, 64, v);
    add_input(v);
  }

  for (BIGNUM* v : inputs) {
    uint8_t in[64], ours[32], expected[32];
    BN_bn2lebinpad(v, in, 64);
    // sc_reduce64 reads the 64 bytes little-endian, as BN_bn2lebinpad wrote them.
    sc_tobytes(ours, sc_reduce64(in));
    BN_nnmod(r, v, order, ctx);
    BN_bn2lebinpad(r, expected, 32);
    ASSERT_EQ(hex(ours, 32), hex(expected, 32)) << BN_bn2hex(v);
    BN_free(v);
  }

  // (a * b + c) mod L for clamped-size a and reduced b, c.
  for (int i = 0; i < 500; i++) {
    uint8_t a[32], b[32], c[32], ours[32], expected[32];
    for (auto* p : {a, b, c})
      for (int j = 0; j < 32; j++) p[j] = static_cast<uint8_t>(rng());
    // Bit 255 of a is cleared and bit 254 set, like a clamped scalar; b and c are masked below
    // 2^252, so they are under L and count as reduced.
    a[31] = static_cast<uint8_t>((a[31] & 127) | 64);
    b[31] &= 15;  // below 2^252
    c[31] &= 15;
    sc_tobytes(ours, sc_muladd(sc_frombytes(a), sc_frombytes(b), sc_frombytes(c)));
    BIGNUM *A = BN_lebin2bn(a, 32, nullptr), *B = BN_lebin2bn(b, 32, nullptr), *C = BN_lebin2bn(c, 32, nullptr);
    BN_mul(x, A, B, ctx);
    BN_add(x, x, C);
    BN_nnmod(r, x, order, ctx);
    BN_bn2lebinpad(r, expected, 32);
    ASSERT_EQ(hex(ours, 32), hex(expected, 32));
    BN_free(A);
    BN_free(B);
    BN_free(C);
  }
  BN_free(order);
  BN_free(x);
  BN_free(r);
  BN_free(t);
  BN_CTX_free(ctx);
}

TEST(Ed25519Arithmetic, FieldEncodingIsCanonical) {
  using namespace ed25519_internal;
  // Values around p and 2^255 read as 255-bit numbers: the encoding is the
  // value mod p; also after arithmetic that leaves unreduced limbs.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},  // p - 1
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "0000000000000000000000000000000000000000000000000000000000000000"},  // p
      {"feffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "1100000000000000000000000000000000000000000000000000000000000000"},  // p + 17
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "1200000000000000000000000000000000000000000000000000000000000000"},  // bit 255 ignored
  };
  for (const Case& c : cases) {
    uint8_t out[32];
    // Decoding then encoding maps a 255-bit value to its residue mod p = 2^255 - 19. For example,
    // fe..7f is 2^255 - 2 = p + 17, so it encodes as 0x11; all ones, with bit 255 dropped, is p +
    // 18, so it encodes as 0x12.
    fe_tobytes(out, fe_frombytes(bytes(c.in).data()));
    EXPECT_EQ(hex(out, 32), c.out) << c.in;
  }
  // (p - 1) + (p - 1) = p - 2; (p - 1)^2 = 1; 0 - 1 = p - 1; 1 / (p - 1) = p - 1.
  fe m1 = fe_frombytes(bytes(cases[0].in).data());
  uint8_t out[32];
  // 2(p - 1) = 2p - 2, which is p - 2, so the low byte drops from ec to eb.
  fe_tobytes(out, fe_add(m1, m1));
  EXPECT_EQ(hex(out, 32), "ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  fe_tobytes(out, fe_sq(m1));
  EXPECT_EQ(hex(out, 32), "0100000000000000000000000000000000000000000000000000000000000000");
  fe_tobytes(out, fe_sub(fe_zero(), fe_one()));
  EXPECT_EQ(hex(out, 32), cases[0].out);
  // -1 is its own inverse, so the inverse of p - 1 encodes back to p - 1.
  fe_tobytes(out, fe_invert(m1));
  EXPECT_EQ(hex(out, 32), cases[0].out);
}
