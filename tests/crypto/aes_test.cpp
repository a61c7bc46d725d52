// AES-128 helpers: FIPS-197 and SP 800-38A known answers, the counter layout
// at byte offsets, CBC chaining of the IV, and the PKCS#7 pad/unpad rules.
#include "crypto/aes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/qvlog.h"
#include "tests/common/hex.h"

using testhex::bytes;
using testhex::hex;

namespace {

Vector<uint8_t> vec(const std::vector<uint8_t>& b) {
  Vector<uint8_t> v;
  v.append(b.data(), static_cast<int64_t>(b.size()));
  return v;
}

std::string hexv(const Vector<uint8_t>& v) { return hex(v.begin(), static_cast<size_t>(v.size())); }

const std::vector<uint8_t> kKey = bytes("2b7e151628aed2a6abf7158809cf4f3c");

}  // namespace

TEST(Aes, Fips197KnownAnswers) {
  struct Case {
    const char *key, *plain, *cipher;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
  };
  for (const Case& c : cases) {
    AesContext ctx;
    AesInitContext(&ctx);
    ASSERT_TRUE(AesSetKey(&ctx, bytes(c.key).data()));
    std::vector<uint8_t> in = bytes(c.plain), out(16);
    size_t out_length = out.size();
    ASSERT_TRUE(AesEcbEncrypt(&ctx, in.data(), in.size(), out.data(), &out_length));
    EXPECT_EQ(out_length, 16u);
    EXPECT_EQ(hex(out), c.cipher);
    AesFreeContext(&ctx);
  }
}

TEST(Aes, CtrCounterLayoutAndOffsets) {
  std::vector<uint8_t> iv = bytes("30f1e2d3c4b5a69788796a5b4c3d2e1f");
  std::vector<uint8_t> stream(200);
  for (size_t i = 0; i < stream.size(); i++) stream[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> whole = stream;
  ASSERT_TRUE(AesCtrXor(whole.data(), whole.size(), kKey.data(), 0, iv.data()));

  // Any block-aligned cut of the stream, of any length (partial last block
  // included), transformed on its own at its offset, equals the same bytes
  // of the whole-stream call.
  for (size_t offset : {16u, 32u, 48u, 160u, 192u}) {
    for (size_t len : {1u, 15u, 16u, 17u, 33u}) {
      if (offset + len > stream.size()) continue;
      std::vector<uint8_t> part(stream.begin() + offset, stream.begin() + offset + len);
      ASSERT_TRUE(AesCtrXor(part.data(), len, kKey.data(), offset, iv.data()));
      EXPECT_EQ(hex(part), hex(whole.data() + offset, len)) << offset << "+" << len;
    }
  }

  // The counter is the IV with its first 8 bytes, little-endian, XOR-ed with
  // the offset (not added): at offset 0x130 the IV's 0x30 byte becomes 0 and
  // the next byte 0xf1 becomes 0xf0.
  std::vector<uint8_t> counter = iv;
  counter[0] ^= 0x30;
  counter[1] ^= 0x01;
  AesContext ctx;
  AesSetKey(&ctx, kKey.data());
  std::vector<uint8_t> keystream(16);
  size_t n = 16;
  ASSERT_TRUE(AesEcbEncrypt(&ctx, counter.data(), 16, keystream.data(), &n));
  AesFreeContext(&ctx);
  std::vector<uint8_t> zeros(16, 0);
  ASSERT_TRUE(AesCtrXor(zeros.data(), 16, kKey.data(), 0x130, iv.data()));
  EXPECT_EQ(hex(zeros), hex(keystream));

  // Applied twice the transform restores the data; a long run (several
  // keystream runs) too.
  std::vector<uint8_t> big(3 * 1024 * 1024 + 5);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i ^ (i >> 9));
  std::vector<uint8_t> copy = big;
  ASSERT_TRUE(AesCtrXor(copy.data(), copy.size(), kKey.data(), 4096, iv.data()));
  EXPECT_NE(copy, big);
  // The far end of the long run equals a short call at its own offset.
  size_t tail = (big.size() - 100) & ~size_t(15);
  std::vector<uint8_t> piece(big.begin() + tail, big.end());
  ASSERT_TRUE(AesCtrXor(piece.data(), piece.size(), kKey.data(), 4096 + tail, iv.data()));
  EXPECT_TRUE(std::equal(piece.begin(), piece.end(), copy.begin() + tail));
  ASSERT_TRUE(AesCtrXor(copy.data(), copy.size(), kKey.data(), 4096, iv.data()));
  EXPECT_EQ(copy, big);

  EXPECT_TRUE(AesCtrXor(nullptr, 0, kKey.data(), 0, iv.data()));
}

TEST(Aes, CbcKnownAnswerAndRoundTrip) {
  // SP 800-38A F.2.1, two blocks.
  Vector<uint8_t> data = vec(bytes("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"));
  Vector<uint8_t> iv = vec(bytes("000102030405060708090a0b0c0d0e0f"));
  ASSERT_TRUE(AesCbcEncryptBuffer(data, kKey.data(), iv));
  EXPECT_EQ(hexv(data), "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
  EXPECT_EQ(hexv(iv), "5086cb9b507219ee95db113a917678b2");  // the last cipher block

  // Chained: encrypting the next value with the carried IV continues CBC.
  Vector<uint8_t> iv2 = vec(bytes("000102030405060708090a0b0c0d0e0f"));
  Vector<uint8_t> d2 = vec(bytes("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"));
  ASSERT_TRUE(AesCbcDecrypt(data, kKey.data(), iv2));
  EXPECT_EQ(hexv(data), hexv(d2));
  EXPECT_EQ(hexv(iv2), "5086cb9b507219ee95db113a917678b2");

  // Padding round trip for lengths around the block size.
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 100u}) {
    Vector<uint8_t> v;
    for (size_t i = 0; i < len; i++) v.push_back(static_cast<uint8_t>(i + 1));
    Vector<uint8_t> original = v;
    Vector<uint8_t> enc_iv = vec(bytes("0f0e0d0c0b0a09080706050403020100"));
    Vector<uint8_t> dec_iv = enc_iv;
    ASSERT_TRUE(AesPad(v));
    ASSERT_TRUE(AesCbcEncryptBuffer(v, kKey.data(), enc_iv));
    ASSERT_TRUE(AesCbcDecrypt(v, kKey.data(), dec_iv));
    ASSERT_TRUE(AesUnpad(v));
    EXPECT_EQ(hexv(v), hexv(original)) << len;
  }

  // A length that is not a whole number of blocks is refused untouched.
  uint64_t reports = assert_failed_count();
  Vector<uint8_t> odd = vec(bytes("0102030405"));
  Vector<uint8_t> oiv = vec(bytes("000102030405060708090a0b0c0d0e0f"));
  EXPECT_FALSE(AesCbcEncryptBuffer(odd, kKey.data(), oiv));
  EXPECT_FALSE(AesCbcDecrypt(odd, kKey.data(), oiv));
  EXPECT_EQ(hexv(odd), "0102030405");
  EXPECT_EQ(hexv(oiv), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(assert_failed_count(), reports + 2);
}

TEST(Aes, PadAndUnpadTable) {
  struct Pad {
    size_t length;
    size_t padded;
    uint8_t value;
  } pads[] = {{0, 16, 16}, {1, 16, 15}, {15, 16, 1}, {16, 32, 16}, {31, 32, 1}, {33, 48, 15}};
  for (const Pad& p : pads) {
    Vector<uint8_t> v;
    for (size_t i = 0; i < p.length; i++) v.push_back(0x41);
    ASSERT_TRUE(AesPad(v));
    ASSERT_EQ(size_t(v.size()), p.padded);
    for (size_t i = p.length; i < p.padded; i++) EXPECT_EQ(v[int64_t(i)], p.value);
    ASSERT_TRUE(AesUnpad(v));
    EXPECT_EQ(size_t(v.size()), p.length);
  }

  // Unpadding: 1 <= p <= 16, every padding byte equal to p, at least one block.
  struct Unpad {
    const char* hex;
    bool ok;
    size_t left;
  } unpads[] = {
      {"10101010101010101010101010101010", true, 0},  // the padding of an empty value
      {"41414141414141414141414141414101", true, 15},
      {"41414141414141414141414141040404", false, 0},  // one byte short of four 04s
      {"41414141414141414141414141414100", false, 0},  // 0 is no padding
      {"41414141414141414141414141414111", false, 0},  // 17 is more than a block
      {"414141414141414141414141414141ff", false, 0},
      {"41414141414141414141414141410202", true, 14},
      {"414141414141414141414141414103", false, 0},  // shorter than a block
      {"", false, 0},
  };
  for (const Unpad& u : unpads) {
    Vector<uint8_t> v = vec(bytes(u.hex));
    uint64_t reports = assert_failed_count();
    EXPECT_EQ(AesUnpad(v), u.ok) << u.hex;
    if (u.ok) {
      EXPECT_EQ(size_t(v.size()), u.left) << u.hex;
    } else {
      EXPECT_EQ(hexv(v), u.hex);  // unchanged
      EXPECT_EQ(assert_failed_count(), reports + 1);
    }
  }
}
