// Part files: the table of a fresh file, slots in arrival order, absent
// blocks, the repair of damaged tables (also from a fixture file), hashing
// and copying the present blocks into place; and the hash state it feeds.
#include "transfer/PartFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/ByteUtil.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"
#include "tests/common/file_io.h"
#include "tests/common/hex.h"
#include "tests/common/temp_dir.h"
#include "transfer/MultiHash.h"

namespace {

constexpr uint64_t kBlock = PartFile::kBlockSize;
constexpr uint64_t kLength = 100000;  // four blocks, the last of 1696 bytes

// Distinct bytes for each block, so that a block in the wrong slot shows.
std::string BlockBytes(uint64_t block, uint64_t length = kLength) {
  uint64_t n = std::min(kBlock, length - block * kBlock);
  std::string s(n, '\0');
  for (uint64_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (block * 7 + i) % 23);
  return s;
}

std::vector<uint32_t> TableOf(const std::string& bytes, size_t entries) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < entries && 4 * i + 4 <= bytes.size(); i++)
    out.push_back(load_le32(reinterpret_cast<const uint8_t*>(bytes.data()) + 4 * i));
  return out;
}

std::string TableBytes(const std::vector<uint32_t>& entries) {
  std::string s(4 * entries.size(), '\0');
  for (size_t i = 0; i < entries.size(); i++) store_le32(reinterpret_cast<uint8_t*>(&s[4 * i]), entries[i]);
  return s;
}

class PartFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(mkdir((dir_ / ".sync").c_str(), 0755), 0);
    part_.Reset(qstring(dir_.path().c_str()), qstring(path_.c_str()), kLength);
  }
  std::string Read(uint64_t offset, uint64_t count, bool zero_fill, int* code) {
    std::string out(count, '?');
    *code = part_.Read(out.data(), count, offset, zero_fill);
    return out;
  }

  TempDir dir_;
  std::string path_ = dir_ / ".sync/0123456789ABCDEF0123456789ABCDEF01234567.SyncPart";
  PartFile part_;
};

TEST_F(PartFiles, AFreshFileGetsATableOfZerosForEveryBlock) {
  EXPECT_EQ(part_.Open(), 0);
  EXPECT_EQ(read_file(path_, "<missing>"), std::string(16, '\0'));
  EXPECT_EQ(part_.highest_slot(), 0u);
  // Opening an open file changes nothing.
  EXPECT_EQ(part_.Open(), 0);
}

TEST_F(PartFiles, BlocksTakeSlotsInArrivalOrder) {
  const std::string b3 = BlockBytes(3), b0 = BlockBytes(0);
  ASSERT_EQ(part_.Write(b3.data(), b3.size(), 3 * kBlock), 0);
  ASSERT_EQ(part_.Write(b0.data(), b0.size(), 0), 0);

  std::string disk = read_file(path_);
  EXPECT_EQ(TableOf(disk, 4), (std::vector<uint32_t>{2, 0, 0, 1}));
  EXPECT_EQ(disk.substr(16, b3.size()), b3);           // slot 1
  EXPECT_EQ(disk.substr(16 + kBlock, b0.size()), b0);  // slot 2
  EXPECT_EQ(disk.size(), 16 + kBlock + kBlock);

  // Rewriting a block keeps its slot; a range across two blocks reads back.
  std::string patch(100, 'Z');
  ASSERT_EQ(part_.Write(patch.data(), patch.size(), 3 * kBlock + 10), 0);
  EXPECT_EQ(part_.highest_slot(), 2u);
  int code = -7;
  EXPECT_EQ(Read(3 * kBlock + 10, 100, false, &code), patch);
  EXPECT_EQ(code, 0);
  std::string expected = b0.substr(kBlock - 5);
  EXPECT_EQ(Read(kBlock - 5, 5, false, &code), expected);

  // A later open finds the same table and goes on after the highest slot.
  PartFile again;
  again.Reset(qstring(dir_.path().c_str()), qstring(path_.c_str()), kLength);
  EXPECT_EQ(again.Open(), 0);
  EXPECT_EQ(again.highest_slot(), 2u);
}

TEST_F(PartFiles, AnAbsentBlockReadsAsMissingOrAsZeros) {
  const std::string b0 = BlockBytes(0);
  ASSERT_EQ(part_.Write(b0.data(), b0.size(), 0), 0);
  int code = -7;
  Read(kBlock - 10, 20, false, &code);  // the range reaches block 1
  EXPECT_EQ(code, PartFile::kBlockMissing);
  std::string got = Read(kBlock - 10, 20, true, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(got, b0.substr(kBlock - 10) + std::string(10, '\0'));
  // A range outside the file is refused, not read from the table.
  Read(kLength - 5, 10, true, &code);
  EXPECT_EQ(code, EINVAL);
}

TEST_F(PartFiles, DamagedTablesAreRepairedOnceAndTheRepairIsOnDisk) {
  struct Case {
    const char* name;
    std::vector<uint32_t> table;  // as found
    size_t data_blocks;           // slots of data behind the table
    std::vector<uint32_t> repaired;
    uint32_t highest;
  };
  const Case cases[] = {
      {"entry past the data", {1, 3, 0, 0}, 2, {1, 0, 0, 0}, 1},
      {"slot named twice: the first keeps it", {2, 1, 2, 0}, 2, {2, 1, 0, 0}, 2},
      {"entries without any data", {1, 2, 0, 0}, 0, {0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = TableBytes(c.table);
    for (size_t i = 0; i < c.data_blocks; i++) bytes += BlockBytes(i);
    write_file(path_, bytes);
    part_.Reset(qstring(dir_.path().c_str()), qstring(path_.c_str()), kLength);

    EXPECT_EQ(part_.Open(), PartFile::kTableRepaired);
    EXPECT_FALSE(part_.IsOpen());
    EXPECT_EQ(TableOf(read_file(path_), 4), c.repaired);
    EXPECT_EQ(part_.Open(), 0);
    EXPECT_EQ(part_.highest_slot(), c.highest);
    part_.Close();
  }
}

TEST_F(PartFiles, ATableCutShortGrowsToItsFullSizeWithoutARepair) {
  // Two whole entries and half of the third: the file ends inside the table.
  write_file(path_, TableBytes({0, 0}) + std::string("\x05\x00", 2));
  EXPECT_EQ(part_.Open(), 0);
  EXPECT_EQ(read_file(path_), std::string(16, '\0'));
}

TEST_F(PartFiles, TheFixtureWithADamagedTableIsRepaired) {
  // Four entries {1, 3, 1, 0} and 100 bytes of slot 1: slot 3 lies past the
  // data and slot 1 is named twice.
  std::string fixture = read_file(std::string(QV_TEST_SOURCE_DIR) + "/tests/transfer/fixtures/damaged_table.SyncPart");
  ASSERT_EQ(fixture.size(), 116u);
  write_file(path_, fixture);

  EXPECT_EQ(part_.Open(), PartFile::kTableRepaired);
  EXPECT_EQ(TableOf(read_file(path_), 4), (std::vector<uint32_t>{1, 0, 0, 0}));
  EXPECT_EQ(part_.Open(), 0);
  int code = -7;
  // The file ends inside slot 1: the rest of block 0 reads as zeros.
  std::string got = Read(0, 200, false, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(got, fixture.substr(16) + std::string(100, '\0'));
  Read(kBlock, 1, false, &code);
  EXPECT_EQ(code, PartFile::kBlockMissing);
}

TEST_F(PartFiles, CopyWritesOnlyThePresentBlocksAtTheirPositions) {
  const std::string b0 = BlockBytes(0), b2 = BlockBytes(2);
  ASSERT_EQ(part_.Write(b2.data(), b2.size(), 2 * kBlock), 0);
  ASSERT_EQ(part_.Write(b0.data(), b0.size(), 0), 0);

  std::string target = dir_ / "target";
  write_file(target, std::string(kLength, '-'));
  int fd = open(target.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(part_.CopyTo(fd, kLength, 0), 0);
  close(fd);
  EXPECT_EQ(read_file(target), b0 + std::string(kBlock, '-') + b2 + std::string(kLength - 3 * kBlock, '-'));

  // Without a destination the copy only tells whether the range holds a block.
  EXPECT_EQ(part_.CopyTo(-1, kBlock, kBlock), 0);
  EXPECT_EQ(part_.CopyTo(-1, kBlock + 1, kBlock), PartFile::kHasBlock);

  // A copy of a range starts at the destination's position 0.
  std::string tail = dir_ / "tail";
  write_file(tail, "");
  fd = open(tail.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(part_.CopyTo(fd, kBlock, 2 * kBlock), 0);
  close(fd);
  EXPECT_EQ(read_file(tail), b2);
}

TEST_F(PartFiles, HashFeedsThePresentBytesAndStopsAtAMissingBlock) {
  std::string all;
  for (uint64_t b = 0; b < 4; b++) all += BlockBytes(b);
  for (uint64_t b : {1, 3, 0}) {
    std::string bytes = BlockBytes(b);
    ASSERT_EQ(part_.Write(bytes.data(), bytes.size(), b * kBlock), 0);
  }
  MultiHash missing(true);
  EXPECT_EQ(part_.Hash(&missing, kLength, 0), PartFile::kBlockMissing);

  std::string b2 = BlockBytes(2);
  ASSERT_EQ(part_.Write(b2.data(), b2.size(), 2 * kBlock), 0);
  MultiHash hash(true);
  EXPECT_EQ(part_.Hash(&hash, kLength, 0), 0);
  SHA1Hasher expected;
  expected.update(all.data(), all.size());
  EXPECT_EQ(testhex::hex(hash.whole()->finish(), 20), testhex::hex(expected.finish(), 20));
}

TEST_F(PartFiles, ALinkInPlaceOfTheHiddenFolderIsNotFollowed) {
  TempDir outside;
  ASSERT_TRUE(outside.ok());
  ASSERT_EQ(rmdir((dir_ / ".sync").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (dir_ / ".sync").c_str()), 0);
  std::string b0 = BlockBytes(0);
  EXPECT_NE(part_.Write(b0.data(), b0.size(), 0), 0);
  EXPECT_TRUE(outside.names().empty());
}

TEST(MultiHashTest, PiecesTakeExactlyTheirSizeWhateverTheFeedSizes) {
  const std::string data = BlockBytes(0, 1000).substr(0, 1000);
  const uint64_t piece = 300;  // pieces 300, 300, 300, 100
  for (size_t feed : {1, 7, 300, 301, 1000}) {
    SCOPED_TRACE(feed);
    MultiHash hash(true, piece, 4);
    for (size_t at = 0; at < data.size(); at += feed) hash.Update(data.data() + at, std::min(feed, data.size() - at));
    for (uint64_t p = 0; p < 4; p++) {
      SHA1Hasher expected;
      std::string part = data.substr(p * piece, piece);
      expected.update(part.data(), part.size());
      EXPECT_EQ(hash.piece(p)->byte_count(), part.size());
      EXPECT_EQ(testhex::hex(hash.piece(p)->finish(), 20), testhex::hex(expected.finish(), 20));
    }
    EXPECT_EQ(hash.current_piece(), 3u);  // the short last piece is never full
    EXPECT_EQ(hash.whole()->byte_count(), data.size());
  }
  MultiHash whole_only(true);
  whole_only.Update(data.data(), data.size());
  EXPECT_EQ(whole_only.piece(0), nullptr);
  MultiHash pieces_only(false, piece, 2);
  pieces_only.Update(data.data(), data.size());  // 400 bytes left over: dropped
  EXPECT_EQ(pieces_only.whole(), nullptr);
  EXPECT_EQ(pieces_only.current_piece(), 2u);
}

}  // namespace
