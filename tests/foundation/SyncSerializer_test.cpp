// Tests of the append-only bencode writer: the bytes of each item, growth
// past the first megabyte, the digest, and agreement with the tree writer.
#include "foundation/SyncSerializer.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/SockAddr.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"
#include "tests/common/temp_dir.h"

namespace {

using namespace std::string_literals;

// The length is passed explicitly so that the zero bytes inside bencoded strings and compact
// addresses are kept in the copy.
std::string bytes_of(const SyncSerializer& s) { return std::string(s.data(), s.length()); }

TEST(SyncSerializer, WritesEachItem) {
  SyncSerializer s;
  // Raw writes add bytes unframed, so the dictionary brackets come from here while every key and
  // value is length-prefixed or typed by the writer.
  s.WriteRaw("d");
  s.WriteString("name");
  s.WriteStringUtf8("caf\xc3\xa9");
  s.WriteString("n");
  s.WriteInt(-5);
  s.WriteString("u");
  s.WriteUInt(4000000000u);
  s.WriteString("big");
  // Minus two to the fortieth is -1099511627776, which is too large for the 32-bit writers and
  // must appear in full in the expected text.
  s.WriteInt64(-(int64_t{1} << 40));
  s.WriteString("raw");
  s.WriteBytes("\0\1", 2);
  s.WriteString("v4");
  s.WriteCompactAddress(SockAddr::parse("10.0.0.1:3838"));
  s.WriteString("v6");
  s.WriteCompactAddress(SockAddr::parse("[::1]:80"));
  s.WriteString("x");
  BencodedDict d;
  d.set_int("k", 1);
  s.WriteEntity(d);
  s.WriteRaw("e");
  // The s suffix builds a std::string from the whole literal, so the embedded zero bytes stay part
  // of the expected value.
  EXPECT_EQ(bytes_of(s),
            "d4:name5:caf\xc3\xa9"
            "1:ni-5e1:ui4000000000e3:bigi-1099511627776e"
            "3:raw2:\0\1"
            "2:v46:\x0a\0\0\1\x0e\xfe"
            "2:v618:\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1\0\x50"
            "1:xd1:ki1eee"s);
  BencEntity back;
  // Parsing the output back checks that the mix of raw and framed writes forms well-formed
  // bencode.
  EXPECT_TRUE(BencEntity::parse_file_callback(s.data(), s.length(), &back));
  EXPECT_FALSE(s.error());
}

TEST(SyncSerializer, NonUtf8TextIsReportedAndWritten) {
  SyncSerializer s;
  uint64_t before = assert_failed_count();
  // A lone 0xFF byte is not valid UTF-8: the writer counts one failed assertion yet still writes
  // it as a one-byte string.
  s.WriteStringUtf8("\xff");
  EXPECT_EQ(bytes_of(s), "1:\xff");
  EXPECT_EQ(assert_failed_count(), before + 1);
}

TEST(SyncSerializer, GrowsPastTheFirstMegabyteAndDigestsAll) {
  SyncSerializer s;
  std::string chunk(100000, 'x');
  std::string all;
  // Thirty chunks of 100000 bytes make 3000000 bytes; each chunk's first byte differs, so a chunk
  // written twice or out of order would not match.
  for (int i = 0; i < 30; i++) {
    chunk[0] = static_cast<char>('a' + i % 26);
    s.Append(chunk.data(), chunk.size());
    all += chunk;
  }
  ASSERT_EQ(bytes_of(s), all);
  uint8_t digest[20];
  // The 20-byte digest must equal SHA-1 over every appended byte, not just the first block of
  // storage.
  s.Digest(digest);
  SHA1Hasher h;
  EXPECT_EQ(memcmp(digest, h.finish_with(all.data(), all.size()), 20), 0);
}

TEST(SyncSerializer, SavesAGuardedFileThatLoadsBack) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "state.dat";
  SyncSerializer s;
  s.WriteRaw("d");
  s.WriteString("foo");
  s.WriteInt(1);
  s.WriteRaw("e");
  ASSERT_TRUE(s.SaveToFile(path.c_str()));
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char head[80] = {};
  size_t n = fread(head, 1, sizeof head, f);
  fclose(f);
  // Only the first 17 bytes are checked: a dictionary opening with the key .fileguard and a
  // 40-byte string; the file is 66 bytes in total.
  EXPECT_EQ(n, 66u);
  EXPECT_EQ(std::string(head, 17), "d10:.fileguard40:");

  BencEntity value;
  // load_file returns 0 on success and 2 for a missing file, which also leaves the value with no
  // type.
  EXPECT_EQ(BencEntity::load_file(&value, path.c_str()), 0);
  EXPECT_EQ(value.get_int("foo"), 1);
  EXPECT_EQ(BencEntity::load_file(&value, (dir / "missing").c_str()), 2);
  EXPECT_EQ(value.type(), BENC_NONE);

  // Content the caller gave up on is never saved.
  SyncSerializer broken;
  broken.WriteRaw("d");
  // After set_error, SaveToFile returns false and creates nothing, so loading that name reports 2
  // just as for a missing file.
  broken.set_error();
  EXPECT_FALSE(broken.SaveToFile((dir / "broken.dat").c_str()));
  EXPECT_EQ(BencEntity::load_file(&value, (dir / "broken.dat").c_str()), 2);
}

}  // namespace
