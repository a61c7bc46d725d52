// Keccak sponge: the original-padding digests (values derived with
// keccak_reference.py), block-boundary padding, piecewise absorbing, the
// bit-level rules, and the permutation checked against OpenSSL's SHA-3 and
// SHAKE, which use the same sponge with other padding bits.
#include "foundation/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/common/hex.h"

using testhex::hex;

namespace {

std::vector<uint8_t> counting_bytes(size_t n) {
  std::vector<uint8_t> m(n);
  for (size_t i = 0; i < n; i++) m[i] = static_cast<uint8_t>(i);
  return m;
}

std::string keccak_hex(uint32_t bits, const std::vector<uint8_t>& m) {
  keccak_state s;
  EXPECT_EQ(keccak_init(&s, bits), KECCAK_SUCCESS);
  EXPECT_EQ(keccak_update(&s, m.data(), m.size() * 8), KECCAK_SUCCESS);
  std::vector<uint8_t> out(bits / 8);
  EXPECT_EQ(keccak_final(&s, out.data()), KECCAK_SUCCESS);
  return hex(out);
}

std::vector<uint8_t> text(const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); }

}  // namespace

TEST(Keccak, KnownDigests) {
  struct Case {
    uint32_t bits;
    std::vector<uint8_t> message;
    const char* digest;
  } cases[] = {
      {256, {}, "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {256, text("abc"), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      {256, text("The quick brown fox jumps over the lazy dog"),
       "4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15"},
      // One byte short of a block: the single padding byte is 0x81.
      {256, counting_bytes(135), "cbdfd9dee5faad3818d6b06f95a219fd290b0e1706f6a82e5a595b9ce9faca62"},
      // A whole block: padding fills a second block on its own.
      {256, counting_bytes(136), "7ce759f1ab7f9ce437719970c26b0a66ff11fe3e38e17df89cf5d29c7d7f807e"},
      {256, counting_bytes(137), "ac73d4fae68b8453f764007c1a20ce95994187861f0c3227a3a8e99a73a3b1db"},
      {256, counting_bytes(272), "fdf2ec49e749960d3c8521a0219af8d03e30e2b3bf19bd16150ee0eaf133d66e"},
      {512, text("abc"),
       "18587dc2ea106b9a1563e32b3312421ca164c7f1f07bc922a9c83d77cea3a1e5"
       "d0c69910739025372dc14ac9642629379540c17e2a65b19d77aa511a9d00bb96"},
  };
  for (const Case& c : cases) EXPECT_EQ(keccak_hex(c.bits, c.message), c.digest) << c.message.size() << " bytes";
}

TEST(Keccak, PiecewiseAbsorbingMatchesWhole) {
  std::vector<uint8_t> m = counting_bytes(300);
  std::string whole = keccak_hex(256, m);
  // Every split point of a message crossing two block boundaries, with the
  // second part again cut in two.
  for (size_t a = 0; a <= m.size(); a++) {
    size_t b = a + (m.size() - a) / 3;
    keccak_state s;
    keccak_init(&s, 256);
    ASSERT_EQ(keccak_update(&s, m.data(), a * 8), KECCAK_SUCCESS);
    ASSERT_EQ(keccak_update(&s, m.data() + a, (b - a) * 8), KECCAK_SUCCESS);
    ASSERT_EQ(keccak_update(&s, m.data() + b, (m.size() - b) * 8), KECCAK_SUCCESS);
    uint8_t out[32];
    keccak_final(&s, out);
    ASSERT_EQ(hex(out, 32), whole) << "split at " << a << " and " << b;
  }
}

TEST(Keccak, InitAndBitLengthRules) {
  keccak_state s;
  for (uint32_t bits : {0u, 224u, 256u, 384u, 512u}) EXPECT_EQ(keccak_init(&s, bits), 0) << bits;
  for (uint32_t bits : {1u, 128u, 255u, 1024u}) EXPECT_EQ(keccak_init(&s, bits), 2) << bits;
  EXPECT_EQ(keccak_sponge_init(&s, 1088, 511), 1);
  EXPECT_EQ(keccak_sponge_init(&s, 1000, 600), 1);  // not a multiple of 64
  EXPECT_EQ(keccak_sponge_init(&s, 0, 1600), 1);
  EXPECT_EQ(keccak_sponge_init(&s, 1344, 256), 0);

  // 12 bits leave a partial byte in the queue: the next call fails.
  uint8_t data[2] = {0xAB, 0xC0};
  keccak_init(&s, 256);
  EXPECT_EQ(keccak_update(&s, data, 12), KECCAK_SUCCESS);
  EXPECT_EQ(keccak_update(&s, data, 8), KECCAK_FAIL);

  // Absorbing after output has begun fails; squeezing a partial byte fails.
  uint8_t out[32];
  keccak_init(&s, 256);
  EXPECT_EQ(keccak_final(&s, out), KECCAK_SUCCESS);
  EXPECT_EQ(keccak_update(&s, data, 8), KECCAK_FAIL);
  EXPECT_EQ(keccak_squeeze(&s, out, 12), KECCAK_FAIL);
}

// SHA3-256 is this sponge at rate 1088 with the two bits 0,1 appended before
// the padding, and SHAKE128 is rate 1344 with four 1 bits: both exercise the
// permutation, the bit-level absorbing and multi-block squeezing against an
// implementation that is not ours.
TEST(Keccak, SpongeAgreesWithOpenSslSha3AndShake) {
  for (size_t n : {0, 1, 135, 136, 167, 168, 169, 500}) {
    std::vector<uint8_t> m = counting_bytes(n);

    keccak_state s;
    ASSERT_EQ(keccak_sponge_init(&s, 1088, 512), 0);
    ASSERT_EQ(keccak_absorb(&s, m.data(), n * 8), 0);
    uint8_t suffix = 0x02;  // bits 0,1 in the order the sponge takes them
    ASSERT_EQ(keccak_absorb(&s, &suffix, 2), 0);
    uint8_t ours[32], theirs[32];
    ASSERT_EQ(keccak_squeeze(&s, ours, 256), 0);
    unsigned len = 0;
    ASSERT_EQ(EVP_Digest(m.data(), n, theirs, &len, EVP_sha3_256(), nullptr), 1);
    EXPECT_EQ(hex(ours, 32), hex(theirs, 32)) << "SHA3-256 of " << n << " bytes";

    ASSERT_EQ(keccak_sponge_init(&s, 1344, 256), 0);
    ASSERT_EQ(keccak_absorb(&s, m.data(), n * 8), 0);
    suffix = 0x0F;
    ASSERT_EQ(keccak_absorb(&s, &suffix, 4), 0);
    std::vector<uint8_t> xof(400), ref(400);
    // Squeezed in two uneven pieces across the 168-byte output blocks.
    ASSERT_EQ(keccak_squeeze(&s, xof.data(), 100 * 8), 0);
    ASSERT_EQ(keccak_squeeze(&s, xof.data() + 100, 300 * 8), 0);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx, m.data(), n), 1);
    ASSERT_EQ(EVP_DigestFinalXOF(ctx, ref.data(), ref.size()), 1);
    EVP_MD_CTX_free(ctx);
    EXPECT_EQ(hex(xof), hex(ref)) << "SHAKE128 of " << n << " bytes";
  }
}

// A trailing partial byte given to keccak_update carries its message bits at
// the top of the byte; the bits below them are ignored.
TEST(Keccak, PartialByteMessage) {
  for (uint8_t low : {0x0, 0x5, 0xF}) {
    uint8_t data[2] = {0xAB, static_cast<uint8_t>(0xC0 | low)};
    keccak_state s;
    keccak_init(&s, 256);
    ASSERT_EQ(keccak_update(&s, data, 12), 0);
    uint8_t d[32];
    keccak_final(&s, d);
    EXPECT_EQ(hex(d, 32), "7f7887b82d77d4572653a025da4eb481b5d1fb5d4942dd69fc999d92e142881e");
  }
}
