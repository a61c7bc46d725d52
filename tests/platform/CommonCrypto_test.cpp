// The CommonCrypto-style layer over OpenSSL: one-call AES with its padding,
// alignment and buffer rules, digest contexts that copy, random bytes.
#include "platform/CommonCrypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/hex.h"

using testhex::bytes;
using testhex::hex;

TEST(CCCrypt, Aes256EcbKnownAnswer) {
  // FIPS-197 C.3: the start-up self-test encrypts with a 256-bit key.
  std::vector<uint8_t> key = bytes("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  std::vector<uint8_t> data = bytes("00112233445566778899aabbccddeeff");
  size_t moved = 0;
  ASSERT_EQ(CCCrypt(kCCEncrypt, kCCAlgorithmAES, kCCOptionECBMode, key.data(), key.size(), nullptr, data.data(),
                    data.size(), data.data(), data.size(), &moved),
            kCCSuccess);  // in place
  EXPECT_EQ(moved, 16u);
  EXPECT_EQ(hex(data), "8ea2b7ca516745bfeafc49904b496089");
}

TEST(CCCrypt, PaddingAlignmentAndBufferRules) {
  std::vector<uint8_t> key(16, 7), iv(16, 9);
  std::vector<uint8_t> plain(20, 0x55), out(64);
  size_t moved = 0;

  // PKCS#7 encryption grows to the next whole block; decryption strips it.
  ASSERT_EQ(CCCrypt(kCCEncrypt, kCCAlgorithmAES, kCCOptionPKCS7Padding, key.data(), 16, iv.data(), plain.data(),
                    plain.size(), out.data(), out.size(), &moved),
            kCCSuccess);
  ASSERT_EQ(moved, 32u);
  std::vector<uint8_t> back(32);
  size_t back_moved = 0;
  ASSERT_EQ(CCCrypt(kCCDecrypt, kCCAlgorithmAES, kCCOptionPKCS7Padding, key.data(), 16, iv.data(), out.data(), 32,
                    back.data(), back.size(), &back_moved),
            kCCSuccess);
  back.resize(back_moved);
  EXPECT_EQ(back, plain);

  // Decrypting with the wrong key leaves invalid padding: a decode error.
  std::vector<uint8_t> other(16, 8);
  EXPECT_EQ(CCCrypt(kCCDecrypt, kCCAlgorithmAES, kCCOptionPKCS7Padding, other.data(), 16, iv.data(), out.data(), 32,
                    back.data(), 32, &back_moved),
            kCCDecodeError);

  struct Case {
    CCOptions options;
    size_t key_length, in_length, out_room;
    CCCryptorStatus status;
    size_t moved;
  } cases[] = {
      {0, 16, 20, 64, kCCAlignmentError, 0},  // no padding, not whole blocks
      {kCCOptionECBMode, 16, 20, 64, kCCAlignmentError, 0},
      {kCCOptionPKCS7Padding, 16, 20, 31, kCCBufferTooSmall, 32},  // reports the room needed
      {0, 16, 32, 16, kCCBufferTooSmall, 32},
      {0, 15, 16, 64, kCCParamError, 0},
      {0x100, 16, 16, 64, kCCParamError, 0},  // unknown option
      {0, 24, 16, 64, kCCSuccess, 16},
      {kCCOptionPKCS7Padding, 32, 0, 16, kCCSuccess, 16},  // empty input: one pad block
  };
  std::vector<uint8_t> in(32, 1), key32(32, 3);
  for (const Case& c : cases) {
    moved = 99;
    EXPECT_EQ(CCCrypt(kCCEncrypt, kCCAlgorithmAES, c.options, key32.data(), c.key_length, iv.data(), in.data(),
                      c.in_length, out.data(), c.out_room, &moved),
              c.status)
        << c.options << "/" << c.key_length << "/" << c.in_length;
    EXPECT_EQ(moved, c.moved);
  }
}

TEST(CCDigest, ContextsCopyTheirRunningState) {
  CC_SHA256_CTX a;
  ASSERT_EQ(CC_SHA256_Init(&a), 1);
  ASSERT_EQ(CC_SHA256_Update(&a, "a", 1), 1);
  CC_SHA256_CTX b = a;
  ASSERT_EQ(CC_SHA256_Update(&a, "bc", 2), 1);
  ASSERT_EQ(CC_SHA256_Update(&b, "bd", 2), 1);
  uint8_t da[32], db[32], once[32];
  ASSERT_EQ(CC_SHA256_Final(da, &a), 1);
  ASSERT_EQ(CC_SHA256_Final(db, &b), 1);
  EXPECT_EQ(hex(da, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_NE(CC_SHA256("abd", 3, once), nullptr);
  EXPECT_EQ(hex(db, 32), hex(once, 32));

  // A context is reusable after Final.
  CC_SHA1_CTX c;
  uint8_t d1[20];
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(CC_SHA1_Init(&c), 1);
    CC_SHA1_Update(&c, "abc", 3);
    CC_SHA1_Final(d1, &c);
    EXPECT_EQ(hex(d1, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  }
  ASSERT_NE(CC_SHA1("abc", 3, d1), nullptr);
  EXPECT_EQ(hex(d1, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(CCRandom, FillsTheWholeBuffer) {
  std::vector<uint8_t> a(4096, 0), b(4096, 0);
  ASSERT_EQ(CCRandomGenerateBytes(a.data(), a.size()), kCCSuccess);
  ASSERT_EQ(CCRandomGenerateBytes(b.data(), b.size()), kCCSuccess);
  EXPECT_NE(a, b);
  // No 64-byte run left untouched anywhere (chance of a false alarm ~2^-512).
  for (size_t i = 0; i < a.size(); i += 64)
    EXPECT_NE(std::vector<uint8_t>(a.begin() + i, a.begin() + i + 64), std::vector<uint8_t>(64, 0));
}
