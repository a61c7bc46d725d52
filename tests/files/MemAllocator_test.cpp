// The trees' pool: block sizes by class, reuse from the free lists, large
// blocks cut into pieces when freed, refusal of oversized requests, and the
// plain-heap mode of sanitizer builds.
#include "files/MemAllocator.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Pool = MemAllocator<512, 32>;
using Mode = ChunkAllocator::Mode;

TEST(MemAllocator, BlocksAreRoundedToTheStepAndReusedFromTheirClass) {
  Pool pool(Mode::kPool);
  struct Case {
    size_t request, block;
  };
  const Case cases[] = {{0, 32}, {1, 32}, {24, 32}, {25, 64}, {504, 512}, {505, 544}, {1000, 1024}};
  for (const Case& c : cases) {
    void* p = pool.Alloc(c.request);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ChunkAllocator::BlockSize(p), c.block) << c.request;
    uint32_t magic;
    memcpy(&magic, static_cast<uint8_t*>(p) - 8, 4);
    EXPECT_EQ(magic, ChunkAllocator::kMagic);
  }
  // A freed block is the next one handed out of its class.
  void* a = pool.Alloc(40);
  pool.Free(a);
  EXPECT_EQ(pool.FreeBlocks(64), 1u);
  EXPECT_EQ(pool.Alloc(50), a);
  EXPECT_EQ(pool.FreeBlocks(64), 0u);
}

TEST(MemAllocator, LargeBlocksAreCutIntoClassPiecesWhenFreed) {
  Pool pool(Mode::kPool);
  void* a = pool.Alloc(1000);  // 1024-byte block
  pool.Free(a);
  EXPECT_EQ(pool.FreeBlocks(512), 2u);
  void* b = pool.Alloc(1100);  // 1120 bytes: two pieces of 512 and one of 96
  EXPECT_EQ(ChunkAllocator::BlockSize(b), 1120u);
  pool.Free(b);
  EXPECT_EQ(pool.FreeBlocks(512), 4u);
  EXPECT_EQ(pool.FreeBlocks(96), 1u);
  // The pieces serve later requests of their class.
  EXPECT_NE(pool.Alloc(500), nullptr);
  EXPECT_EQ(pool.FreeBlocks(512), 3u);

  // The archive's pool has four classes; larger blocks become 128-byte pieces.
  MemAllocator<128, 32> small(Mode::kPool);
  void* c = small.Alloc(300);  // 320 bytes
  small.Free(c);
  EXPECT_EQ(small.FreeBlocks(128), 2u);
  EXPECT_EQ(small.FreeBlocks(64), 1u);
}

TEST(MemAllocator, ChunksOversizedRequestsAndRealloc) {
  for (Mode mode : {Mode::kPool, Mode::kPlainNew}) {
    SCOPED_TRACE(mode == Mode::kPool ? "pool" : "plain");
    Pool pool(mode);
    // The largest request whose block still fits one chunk, and one beyond.
    void* whole = pool.Alloc(ChunkAllocator::kChunkSize - 8);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(pool.Alloc(ChunkAllocator::kChunkSize - 7), nullptr);
    EXPECT_EQ(pool.Alloc(0xFFFFF), nullptr);
    EXPECT_EQ(pool.Alloc(SIZE_MAX), nullptr);

    char* p = static_cast<char*>(pool.Alloc(10));
    memcpy(p, "0123456789", 10);
    char* grown = static_cast<char*>(pool.Realloc(p, 100));
    EXPECT_EQ(memcmp(grown, "0123456789", 10), 0);
    char* shrunk = static_cast<char*>(pool.Realloc(grown, 4));
    EXPECT_EQ(memcmp(shrunk, "0123", 4), 0);
    EXPECT_EQ(pool.Realloc(shrunk, 0), nullptr);
    pool.Free(whole);
    pool.Free(nullptr);
  }
  // Chunks are taken one at a time as they fill.
  Pool pool(Mode::kPool);
  for (int i = 0; i < 2048; i++) pool.Alloc(1000);
  EXPECT_EQ(pool.ChunkCount(), 3u);  // 1023 blocks of 1024 bytes fit a chunk
}

}  // namespace
