// The block cache: the budget, takes with and without gaps, dropping a piece
// or a storage, and the sweep's age and interval on a fake clock.
#include "transfer/BlockCache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Clock.h"

namespace {

constexpr uint64_t kBlock = BlockCache::kBlockSize;
constexpr uint64_t kPiece = 4 * kBlock;
constexpr uint64_t kStorage = 7;

std::string Block(char c, uint64_t n = kBlock) { return std::string(n, c); }

// Puts whole blocks of piece `piece`, one per character, from slot `first`.
void PutBlocks(BlockCache& cache, uint32_t piece, uint64_t first, const std::string& marks,
               uint64_t storage = kStorage) {
  for (size_t i = 0; i < marks.size(); i++) {
    std::string b = Block(marks[i]);
    ASSERT_TRUE(cache.Put(storage, piece, (first + i) * kBlock, b.data(), b.size()));
  }
}

TEST(BlockCacheTest, AtTheBudgetABlockIsNotStored) {
  BlockCache cache(3 * kBlock + 2);
  PutBlocks(cache, 0, 0, "abc");
  EXPECT_EQ(cache.used(), 3 * kBlock);
  std::string d = Block('d');
  EXPECT_FALSE(cache.Put(kStorage, 0, 3 * kBlock, d.data(), d.size()));  // would pass the budget
  EXPECT_EQ(cache.used(), 3 * kBlock);
  EXPECT_TRUE(cache.Put(kStorage, 0, 3 * kBlock, d.data(), 1));   // used + 1 < budget
  EXPECT_FALSE(cache.Put(kStorage, 0, 3 * kBlock, d.data(), 1));  // used + 1 reaches it
  EXPECT_EQ(cache.used(), 3 * kBlock + 1);

  // Replacing a block gives its old size back.
  BlockCache roomy(BlockCache::kGlobalBudget);
  PutBlocks(roomy, 0, 0, "ab");
  std::string small = Block('x', 10);
  EXPECT_TRUE(roomy.Put(kStorage, 0, 0, small.data(), small.size()));
  EXPECT_EQ(roomy.used(), kBlock + 10);
}

TEST(BlockCacheTest, PutRefusesDataThatDoesNotStartABlock) {
  BlockCache cache(BlockCache::kGlobalBudget);
  std::string b = Block('a');
  EXPECT_FALSE(cache.Put(kStorage, 0, 100, b.data(), b.size()));
  EXPECT_EQ(cache.used(), 0u);
  // Beyond the 64th slot nothing is kept, the rest is.
  EXPECT_TRUE(cache.Put(kStorage, 1, 63 * kBlock, std::string(2 * kBlock, 'z').data(), 2 * kBlock));
  EXPECT_EQ(cache.used(), kBlock);
}

TEST(BlockCacheTest, TakeGathersAWholeRangeOrFreesWhatItPassed) {
  struct Case {
    const char* name;
    std::string marks;  // blocks of piece 1 from slot 0; '.' = not cached
    uint64_t offset;    // in the piece
    uint64_t length;
    bool whole;
    uint64_t used_after;  // in blocks
  };
  const Case cases[] = {
      {"whole piece", "abcd", 0, kPiece, true, 0},
      {"a range inside the piece", "abcd", kBlock, 2 * kBlock, true, 2},
      {"gap in the middle", "ab.d", 0, kPiece, false, 1},
      {"gap at the start", ".bcd", 0, kPiece, false, 3},
      {"a block longer than what is left", "abcd", 0, kBlock + 100, false, 3},
      {"misaligned offset", "abcd", 100, kBlock, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockCache cache(BlockCache::kGlobalBudget);
    for (size_t i = 0; i < c.marks.size(); i++)
      if (c.marks[i] != '.') PutBlocks(cache, 1, i, std::string(1, c.marks[i]));
    std::string out(c.length, '?');
    EXPECT_EQ(cache.Take(kStorage, kPiece + c.offset, kPiece, out.data(), c.length), c.whole);
    if (c.whole) {
      std::string expected;
      for (uint64_t at = c.offset; at < c.offset + c.length; at += kBlock) expected += Block(c.marks[at / kBlock]);
      EXPECT_EQ(out, expected);
    }
    EXPECT_EQ(cache.used(), c.used_after * kBlock);
  }
  BlockCache empty(BlockCache::kGlobalBudget);
  std::string out(kBlock, '?');
  EXPECT_FALSE(empty.Take(kStorage, 0, kPiece, out.data(), kBlock));
  EXPECT_FALSE(empty.Take(kStorage, 0, 0, out.data(), kBlock));  // no piece size
}

TEST(BlockCacheTest, DroppingAPieceOrAStorageFreesItsBlocks) {
  BlockCache cache(BlockCache::kGlobalBudget);
  PutBlocks(cache, 0, 0, "ab");
  PutBlocks(cache, 1, 0, "cde");
  PutBlocks(cache, 0, 0, "f", kStorage + 1);
  EXPECT_EQ(cache.used(), 6 * kBlock);

  cache.DropGroup(kStorage, 1);
  EXPECT_FALSE(cache.HasGroup(kStorage, 1));
  EXPECT_TRUE(cache.HasGroup(kStorage, 0));
  EXPECT_EQ(cache.used(), 3 * kBlock);
  cache.DropGroup(kStorage, 9);      // unknown piece
  cache.DropGroup(kStorage + 5, 0);  // unknown storage

  cache.DropFile(kStorage);
  EXPECT_FALSE(cache.HasGroup(kStorage, 0));
  EXPECT_EQ(cache.used(), kBlock);
  EXPECT_EQ(cache.file_count(), 1);
  cache.DropFile(kStorage);
}

TEST(BlockCacheTest, TheSweepFreesOldBlocksOnlyAtItsInterval) {
  FakeClock clock;
  BlockCache cache(BlockCache::kGlobalBudget);  // last sweep: t
  clock.advance_seconds(60);
  PutBlocks(cache, 0, 0, "a");  // stored at t + 60
  clock.advance_seconds(1);
  PutBlocks(cache, 0, 1, "b");  // stored at t + 61

  clock.advance_seconds(59);  // t + 120: not more than 120 s since the last sweep
  cache.Sweep();
  EXPECT_EQ(cache.used(), 2 * kBlock);

  clock.advance_seconds(1);  // t + 121: sweeps; "a" is 61 s old, "b" 60 s
  cache.Sweep();
  EXPECT_EQ(cache.used(), kBlock);
  std::string out(kBlock, '?');
  EXPECT_TRUE(cache.Take(kStorage, kBlock, kPiece, out.data(), kBlock));
  EXPECT_EQ(out, Block('b'));
  PutBlocks(cache, 0, 1, "c");  // stored at t + 121

  clock.advance_seconds(120);  // t + 241: 120 s since the sweep, none
  cache.Sweep();
  EXPECT_EQ(cache.used(), kBlock);
  clock.advance_seconds(1);  // t + 242
  cache.Sweep();
  EXPECT_EQ(cache.used(), 0u);
  EXPECT_TRUE(cache.HasGroup(kStorage, 0));  // the piece stays known
}

}  // namespace
