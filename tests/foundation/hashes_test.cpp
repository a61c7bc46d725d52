// SHA-1, SHA-256 and Keccak-256 hashers against published digests, fed whole
// and in uneven pieces, and the C-style SHA-1 handle.
#include "foundation/hashes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/common/hex.h"

using testhex::hex;

namespace {

struct Vec {
  std::string message;  // "" or text; "#million" stands for 1,000,000 'a'
  const char* sha1;
  const char* sha256;
};

const Vec kVectors[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"#million", "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

std::string message_of(const Vec& v) { return v.message == "#million" ? std::string(1000000, 'a') : v.message; }

// Feeds `m` in pieces of the given sizes (cycled), 0-length pieces included.
template <typename H>
void feed_in_pieces(H& h, const std::string& m, const std::vector<size_t>& sizes) {
  size_t pos = 0, i = 0;
  while (pos < m.size()) {
    size_t n = std::min(sizes[i++ % sizes.size()], m.size() - pos);
    h.update(m.data() + pos, n);
    pos += n;
  }
}

const std::vector<std::vector<size_t>> kSplits = {{1 << 30}, {1}, {0, 63, 1, 64, 65, 7}, {4096}};

}  // namespace

TEST(SHA1Hasher, StandardVectorsWholeAndInPieces) {
  for (const Vec& v : kVectors) {
    std::string m = message_of(v);
    for (const auto& split : kSplits) {
      if (split[0] == 1 && m.size() > 100000) continue;  // byte-wise million is slow under ASan
      SHA1Hasher h;
      feed_in_pieces(h, m, split);
      EXPECT_EQ(h.byte_count(), m.size());
      EXPECT_EQ(hex(h.finish(), 20), v.sha1) << v.message.substr(0, 10);
    }
  }
}

TEST(SHA256Hasher, StandardVectorsWholeAndInPieces) {
  for (const Vec& v : kVectors) {
    std::string m = message_of(v);
    for (const auto& split : kSplits) {
      if (split[0] == 1 && m.size() > 100000) continue;
      SHA256Hasher h;
      h.reset();
      feed_in_pieces(h, m, split);
      EXPECT_EQ(hex(h.finish(), 32), v.sha256) << v.message.substr(0, 10);
    }
  }
}

TEST(SHA1Hasher, FinishIsStableAndResetStartsAfresh) {
  SHA1Hasher h;
  // Used without an explicit reset: the constructor starts a hash.
  h.update("ab", 2);
  const std::string abc_hash = "a9993e364706816aba3e25717850c26c9cd0d89d";
  EXPECT_EQ(hex(h.finish_with("c", 1), 20), abc_hash);
  EXPECT_EQ(hex(h.finish(), 20), abc_hash);
  h.reset();
  EXPECT_EQ(h.byte_count(), 0u);
  EXPECT_EQ(hex(h.digest(), 20), abc_hash);  // the old digest stays until the next finish
  EXPECT_EQ(hex(h.finish(), 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

  // A copy carries the running state and then goes its own way.
  SHA1Hasher a;
  a.update("a", 1);
  SHA1Hasher b = a;
  a.update("bc", 2);
  b.update("bc", 2);
  EXPECT_EQ(hex(a.finish(), 20), abc_hash);
  EXPECT_EQ(hex(b.finish(), 20), abc_hash);
}

TEST(SHA256Hasher, RepeatedFinishGivesTheSameDigest) {
  SHA256Hasher h;
  h.reset();
  h.update("abc", 3);
  std::string first = hex(h.finish(), 32);
  EXPECT_EQ(hex(h.finish(), 32), first);
  h.reset();
  h.update("abc", 3);
  EXPECT_EQ(hex(h.finish(), 32), first);
}

TEST(Hashers, ConstructionStartsAHashAsResetDoes) {
  // A hasher used straight after construction gives the standard digest, the
  // same as one reset first.
  SHA256Hasher sha256;
  sha256.update("abc", 3);
  EXPECT_EQ(hex(sha256.finish(), 32), kVectors[1].sha256);
  Keccak256Hasher keccak;
  keccak.update("abc", 3);
  EXPECT_EQ(hex(keccak.finish(), 32), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  Keccak256Hasher empty;
  EXPECT_EQ(hex(empty.finish(), 32), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

TEST(Keccak256Hasher, OriginalPaddingNotSha3) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
  };
  for (const Case& c : cases) {
    for (const auto& split : kSplits) {
      Keccak256Hasher h;
      h.reset();
      feed_in_pieces(h, c.message, split);
      EXPECT_EQ(hex(h.finish(), 32), c.digest);
      EXPECT_EQ(hex(h.finish(), 32), c.digest);  // a second finish changes nothing
    }
  }
  // SHA3-256 of "" for contrast: the two must never be confused.
  Keccak256Hasher h;
  h.reset();
  EXPECT_NE(hex(h.finish(), 32), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  // reset clears the digest and starts again.
  h.reset();
  EXPECT_EQ(hex(h.digest(), 32), std::string(64, '0'));
  h.update("abc", 3);
  EXPECT_EQ(hex(h.finish(), 32), cases[1].digest);
}

TEST(Sha1Handle, CreateUpdateFinishFree) {
  void* handle = nullptr;
  sha1_create(&handle);
  ASSERT_NE(handle, nullptr);
  sha1_update(handle, "a", 1);
  sha1_update(handle, "bc", 2);
  uint8_t digest[20];
  sha1_finish_free(digest, &handle);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(hex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");

  memset(digest, 0xAA, sizeof(digest));
  sha1_finish_free(digest, &handle);  // null handle: zero digest
  EXPECT_EQ(hex(digest, 20), std::string(40, '0'));
}
