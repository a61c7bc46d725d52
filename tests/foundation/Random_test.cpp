// The system random source with its device fallback, and the MT19937 seeding.
#include "foundation/Random.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "tests/common/temp_dir.h"

TEST(Random, BytesComeFromTheSystemSource) {
  unsigned char a[64], b[64];
  memset(a, 0, sizeof a);
  memset(b, 0, sizeof b);
  EXPECT_EQ(random_bytes(a, sizeof a), sizeof a);
  EXPECT_EQ(random_bytes(b, sizeof b), sizeof b);
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(random_bytes(a, 0), 0u);
}

TEST(Random, DeviceFallbackNeverBlocks) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string missing = dir / "missing";
  std::string file = dir / "bytes";
  std::ofstream(file) << "0123456789";
  // A FIFO without a writer stands for a device that has nothing to give: a
  // blocking open or read would hang here.
  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  char buf[32];
  EXPECT_EQ(random_bytes_from_devices(buf, 10, file.c_str(), missing.c_str()), 10u);
  EXPECT_EQ(memcmp(buf, "0123456789", 10), 0);
  EXPECT_EQ(random_bytes_from_devices(buf, 4, missing.c_str(), file.c_str()), 4u);
  EXPECT_EQ(random_bytes_from_devices(buf, 16, missing.c_str(), fifo.c_str()), 0u);
  EXPECT_EQ(random_bytes_from_devices(buf, 16, missing.c_str(), missing.c_str()), 0u);
}

TEST(Random, SeedingFollowsThePublishedProcedure) {
  // The first outputs of init_by_array({0x123, 0x234, 0x345, 0x456}) published
  // with the generator.
  const uint32_t key[] = {0x123, 0x234, 0x345, 0x456};
  random_seed(key, 4);
  const uint32_t expected[] = {1067595299u, 955945823u, 477289528u, 4107218783u, 4228976476u};
  for (uint32_t e : expected) EXPECT_EQ(random_u32(), e);
  // Output 1000 crosses a refill of the 624-word state.
  random_seed(key, 4);
  uint32_t v = 0;
  for (int i = 0; i < 1000; i++) v = random_u32();
  EXPECT_EQ(v, 3460025646u);

  // random_fill takes the same outputs, the last one supplying the tail.
  random_seed(key, 4);
  unsigned char bytes[7];
  random_fill(bytes, sizeof bytes);
  uint32_t first = 1067595299u, second = 955945823u;
  EXPECT_EQ(memcmp(bytes, &first, 4), 0);
  EXPECT_EQ(memcmp(bytes + 4, &second, 3), 0);
}
