// The in-memory ZIP archive over minizip: entries read back, broken sources
// reported, and entries that claim more than they hold.
#include "foundation/ZipArchive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"
#include "tests/foundation/zip_support.h"

namespace {

TEST(ZipArchive, ReadsEntriesOfAnArchiveInMemory) {
  TempDir dir;
  const std::string big(50000, 'q');
  // Each tuple gives name, content and method, where 0 stores and Z_DEFLATED compresses; the
  // 50000-byte entry tests inflation beyond a small buffer.
  write_zip(dir.file("pack.lng"),
            {{"english.txt", "Hello\nWorld\n", 0}, {"Deutsch!de.txt", big, Z_DEFLATED}, {"version", "7", Z_DEFLATED}});
  ZipArchive zip;
  zip.open(FileData::load(dir.file("pack.lng").c_str()));
  EXPECT_EQ(zip.last_error(), 0);
  // Names come back in archive order, exactly as stored, including the "!" in the name.
  EXPECT_EQ(zip.entry_names(), (std::vector<qstring>{"english.txt", "Deutsch!de.txt", "version"}));

  Vector<uint8_t> out;
  ASSERT_TRUE(zip.read_file("/Deutsch!de.txt", &out));  // one leading "/" is dropped
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.begin()), out.size()), big);
  ASSERT_TRUE(zip.read_file("english.txt", &out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.begin()), out.size()), "Hello\nWorld\n");
  // A missing entry returns false, sets kNotFound and leaves the output empty rather than holding
  // the previous read.
  EXPECT_FALSE(zip.read_file("german.txt", &out));
  EXPECT_EQ(zip.last_error(), ZipArchive::kNotFound);
  EXPECT_EQ(out.size(), 0);
}

TEST(ZipArchive, BrokenSourcesAreReported) {
  ZipArchive zip;
  const char junk[] = "this is not a zip archive at all";
  // Bytes without a readable central directory give kDirectoryUnreadable, and no later read
  // succeeds on that archive.
  zip.open(std::make_shared<FileData>(junk, sizeof junk));
  EXPECT_EQ(zip.last_error(), ZipArchive::kDirectoryUnreadable);
  Vector<uint8_t> out;
  EXPECT_FALSE(zip.read_file("anything", &out));

  // A source carrying its own error code 2 is still reported as kDirectoryUnreadable, not as that
  // code.
  zip.open(std::make_shared<FileData>(nullptr, 0, 2));  // the source's own error
  EXPECT_EQ(zip.last_error(), ZipArchive::kDirectoryUnreadable);
  // For a file that cannot be loaded, only a nonzero error is required, not a particular code.
  zip.open(FileData::load("/nonexistent/pack.lng"));
  EXPECT_NE(zip.last_error(), 0);
}

TEST(ZipArchive, AnEntryClaimingMoreThanItHoldsAllocatesOnlyWhatItHolds) {
  TempDir dir;
  write_zip(dir.file("pack.lng"), {{"english.txt", std::string(3000, 'e'), Z_DEFLATED}});
  // Raise the uncompressed size in both headers to nearly 4 GiB.
  std::string bytes;
  {
    FILE* f = fopen(dir.file("pack.lng").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    fclose(f);
  }
  // 3000 is 0x0BB8, stored little-endian as B8 0B 00 00; the replacement claims 0xFFFFFFF0 bytes.
  const std::string size3000("\xB8\x0B\x00\x00", 4), huge("\xF0\xFF\xFF\xFF", 4);
  int patched = 0;
  for (size_t at = bytes.find(size3000); at != std::string::npos; at = bytes.find(size3000, at + 4)) {
    bytes.replace(at, 4, huge);
    patched++;
  }
  // Exactly two matches are the local header and the central directory; any other count means some
  // other field matched and the patch would be meaningless.
  ASSERT_EQ(patched, 2);
  ZipArchive zip;
  zip.open(std::make_shared<FileData>(bytes.data(), bytes.size()));
  ASSERT_EQ(zip.last_error(), 0);
  Vector<uint8_t> out;
  zip.read_file("english.txt", &out);
  EXPECT_EQ(out.size(), 3000);
  // The buffer holds the 3000 inflated bytes and stays under 1 MiB, so it is not sized from the
  // claimed length.
  EXPECT_LT(out.capacity, 1u << 20);
}

}  // namespace
