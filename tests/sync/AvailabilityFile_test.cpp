// The availability file: what is written reads back, and every kind of
// damage (too short, wrong magic, wrong hash, a peer count the file cannot
// hold even with a matching hash) is refused with its journal line without
// reading past the end.
#include "sync/AvailabilityFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/ByteUtil.h"
#include "foundation/hashes.h"
#include "tests/common/fs_support.h"

namespace {

PeerID Id(uint8_t b) {
  uint8_t bytes[20];
  memset(bytes, b, sizeof bytes);
  return PeerID(bytes);
}

// The hash over bytes 24.. written again, so only the content is wrong.
void Rehash(std::string& file) {
  SHA1Hasher h;
  h.update(file.data() + 24, file.size() - 24);
  memcpy(file.data() + 4, h.finish(), 20);
}

AvailabilityFileError Parse(const std::string& file, AvailabilityFileContent* out) {
  return ParseAvailabilityFile(reinterpret_cast<const uint8_t*>(file.data()), file.size(), out);
}

}  // namespace

TEST(AvailabilityFile, RoundTrip) {
  const uint8_t block[] = {1, 2, 3, 4, 5};
  std::string file = BuildAvailabilityFile({{Id(0x11), 0}, {Id(0x22), 7}}, block, sizeof block);
  ASSERT_EQ(file.size(), 28u + 2 * 24 + sizeof block);
  EXPECT_EQ(file.substr(0, 4), std::string("av1\0", 4));

  AvailabilityFileContent content;
  ASSERT_EQ(Parse(file, &content), AvailabilityFileError::kNone);
  ASSERT_EQ(content.peers.size(), 2u);
  EXPECT_EQ(content.peers[Id(0x22)], 7u);
  ASSERT_EQ(content.block_length, sizeof block);
  EXPECT_EQ(memcmp(content.block, block, sizeof block), 0);

  // No peers and no block: the header alone is a valid file.
  std::string empty = BuildAvailabilityFile({}, nullptr, 0);
  ASSERT_EQ(Parse(empty, &content), AvailabilityFileError::kNone);
  EXPECT_TRUE(content.peers.empty());
  EXPECT_EQ(content.block_length, 0u);

  const uint8_t share_id[32] = {0xab, 0xcd};
  Vector<uint8_t> id;
  id.append(share_id, sizeof share_id);
  EXPECT_EQ(AvailabilityFileName(id), "ABCD" + std::string(36, '0') + ".availability");
}

TEST(AvailabilityFile, DamagedFilesAreRefusedWithTheirLine) {
  const uint8_t block[] = {9, 9};
  std::string good = BuildAvailabilityFile({{Id(0x11), 0}}, block, sizeof block);

  std::string wrong_magic = good;
  wrong_magic[2] = '2';
  std::string wrong_hash = good;
  wrong_hash.back() ^= 1;
  // A count of three records in a file that holds one, with a hash that
  // matches: only the size check stands between it and a read past the end.
  std::string beyond = good;
  store_le32(reinterpret_cast<uint8_t*>(beyond.data() + 24), 3);
  Rehash(beyond);
  std::string huge = good;
  store_le32(reinterpret_cast<uint8_t*>(huge.data() + 24), 0xffffffffu);
  Rehash(huge);

  struct Case {
    const char* name;
    std::string bytes;
    AvailabilityFileError error;
    const char* line;
  };
  const Case cases[] = {
      {"27 bytes", good.substr(0, 27), AvailabilityFileError::kTooShort, "file is too short"},
      {"empty", std::string(), AvailabilityFileError::kTooShort, "file is too short"},
      {"wrong magic", wrong_magic, AvailabilityFileError::kWrongMagic, "wrong magic"},
      {"wrong hash", wrong_hash, AvailabilityFileError::kWrongHash, "wrong hash"},
      {"records beyond the end", beyond, AvailabilityFileError::kPeersBeyondEnd, "file is too short"},
      {"count near 2^32", huge, AvailabilityFileError::kPeersBeyondEnd, "file is too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly the bytes, so a read past them is seen by the
    // address sanitizer.
    std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.end());
    AvailabilityFileContent content;
    EXPECT_EQ(ParseAvailabilityFile(exact.data(), exact.size(), &content), c.error);
    EXPECT_TRUE(content.peers.empty());
    std::string line = AvailabilityFileErrorText(c.error, "/s/x.availability").c_str();
    EXPECT_EQ(line, std::string("failed to load availability info from '/s/x.availability': ") + c.line);
  }
}

class AvailabilityFileOnDisk : public ScratchDir {};

TEST_F(AvailabilityFileOnDisk, SavedFilesLoadAndMissingOnesAreUnreadable) {
  std::string path = P("f.availability");
  std::string bytes;
  AvailabilityFileContent content;
  EXPECT_EQ(LoadAvailabilityFile(path.c_str(), &bytes, &content), AvailabilityFileError::kUnreadable);
  EXPECT_EQ(std::string(AvailabilityFileErrorText(AvailabilityFileError::kUnreadable, "p").c_str()),
            "failed to read 'p'");

  std::string file = BuildAvailabilityFile({{Id(0x44), 3}}, nullptr, 0);
  ASSERT_TRUE(SaveAvailabilityFile(path.c_str(), file));
  ASSERT_EQ(LoadAvailabilityFile(path.c_str(), &bytes, &content), AvailabilityFileError::kNone);
  EXPECT_EQ(content.peers[Id(0x44)], 3u);

  // Never read through a link planted under the name.
  std::string link = P("l.availability");
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(LoadAvailabilityFile(link.c_str(), &bytes, &content), AvailabilityFileError::kUnreadable);
}
