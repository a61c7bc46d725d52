// The small ZIP reader that walks the local headers of a file on disk: stored
// and deflated entries, what it refuses, and a file replaced under it.
#include "foundation/ZipFileReader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"
#include "tests/foundation/zip_support.h"

namespace {

using Bytes = std::string;

// ZIP fields are little-endian, so the low byte is written first; put32 writes the low half first
// for the same reason.
void put16(std::string& b, uint16_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>(v >> 8);
}
void put32(std::string& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v & 0xFFFF));
  put16(b, static_cast<uint16_t>(v >> 16));
}

std::string deflate_raw(const std::string& text) {
  z_stream z = {};
  // A window of -15 gives raw deflate with no zlib header or trailer, the form ZIP method 8 holds.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Output room of deflateBound plus slack lets one Z_FINISH call finish the stream; resizing to
  // total_out then drops the unused tail.
  std::string out(deflateBound(&z, text.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One local file header with its name and data, written by hand so that any
// field can be given a value no tool would write.
std::string local_entry(const std::string& name, const std::string& data, uint16_t method, uint32_t uncompressed,
                        uint16_t flags = 0) {
  std::string b;
  // 0x04034b50 is the local file header signature, followed by version 20 needed to extract.
  put32(b, 0x04034b50);
  put16(b, 20);
  put16(b, flags);
  put16(b, method);
  put32(b, 0);  // time and date
  put32(b, 0);  // CRC-32, not checked by the reader
  put32(b, static_cast<uint32_t>(data.size()));
  put32(b, uncompressed);
  put16(b, static_cast<uint16_t>(name.size()));
  // The extra field length of 4 matches the "XXXX" written after the name, so the reader must skip
  // it to reach the data.
  put16(b, 4);
  b += name;
  b += "XXXX";  // extra field
  b += data;
  return b;
}

std::string read_entry(ZipFileReader* r, const char* name) {
  size_t length = 0;
  // The returned buffer is malloc'd, holds a zero byte just past length, and is freed here;
  // "<null>" marks a refused read.
  uint8_t* bytes = r->read_entry(name, &length);
  if (!bytes) return "<null>";
  std::string out(reinterpret_cast<char*>(bytes), length);
  EXPECT_EQ(bytes[length], 0);
  free(bytes);
  return out;
}

TEST(ZipFileReader, ReadsStoredAndDeflatedEntries) {
  TempDir dir;
  const std::string text(30000, 'w');
  std::string archive = "prefix bytes before the archive";
  // The archive starts after 31 bytes of prefix, and this offset is passed to create so that
  // headers are looked for from there.
  const int64_t start = static_cast<int64_t>(archive.size());
  // Flag 0x800 marks a UTF-8 name, which the reader reports as utf8_name on the first entry.
  archive += local_entry("plain.txt", "stored text", 0, 11, 0x800);
  archive += local_entry("packed.txt", deflate_raw(text), 8, static_cast<uint32_t>(text.size()));
  // The central directory signature ends the walk of local headers, so only two entries are
  // listed.
  archive += "PK\x01\x02 central directory follows";
  write_file(dir.file("a.zip"), archive);

  ZipFileReader* r = ZipFileReader::create(dir.file("a.zip").c_str(), start);
  ASSERT_TRUE(r->read_directory());
  ASSERT_EQ(r->entries().size(), 2u);
  EXPECT_TRUE(r->entries()[0].utf8_name);
  EXPECT_EQ(read_entry(r, "plain.txt"), "stored text");
  EXPECT_EQ(read_entry(r, "packed.txt"), text);
  // Lookup is by exact name, so a different case finds nothing.
  EXPECT_EQ(read_entry(r, "PLAIN.TXT"), "<null>");
  ZipFileReader::destroy(r);

  // An archive written by minizip reads as well.
  write_zip(dir.file("b.zip"), {{"x", "stored", 0}, {"y", text, Z_DEFLATED}});
  r = ZipFileReader::create(dir.file("b.zip").c_str(), 0);
  ASSERT_TRUE(r->read_directory());
  EXPECT_EQ(read_entry(r, "y"), text);
  ZipFileReader::destroy(r);
}

TEST(ZipFileReader, RefusesWhatItCannotRead) {
  TempDir dir;
  const std::string ok = local_entry("ok", "abc", 0, 3);
  struct Case {
    const char* name;
    std::string archive;
  };
  // Each refusal fails the whole directory read, and even the valid "ok" entry before it can then
  // not be read. A name of 1025 bytes, methods 12 and 14, flag 0x1 (encrypted) and flag 0x8 (sizes
  // in a data descriptor) are refused; a stored entry claims 3 bytes compressed but 4
  // uncompressed; 0x80000000 is negative as a signed 32-bit size.
  const Case cases[] = {
      {"name of 1025 bytes", ok + local_entry(std::string(1025, 'n'), "abc", 0, 3)},
      {"method 12 (bzip2)", ok + local_entry("b", "abc", 12, 3)},
      {"method 14", local_entry("b", "abc", 14, 3)},
      {"encrypted", local_entry("b", "abc", 0, 3, 0x1)},
      {"sizes in a data descriptor", local_entry("b", "abc", 8, 3, 0x8)},
      {"stored sizes differ", local_entry("b", "abc", 0, 4)},
      {"negative size", local_entry("b", "abc", 8, 0x80000000u)},
  };
  for (const Case& c : cases) {
    write_file(dir.file("bad.zip"), c.archive);
    ZipFileReader* r = ZipFileReader::create(dir.file("bad.zip").c_str(), 0);
    EXPECT_FALSE(r->read_directory()) << c.name;
    EXPECT_EQ(read_entry(r, "ok"), "<null>") << c.name;
    ZipFileReader::destroy(r);
  }
  // A name of exactly 1024 bytes is fine; a file that does not start with a
  // local header has no entries.
  write_file(dir.file("edge.zip"), local_entry(std::string(1024, 'n'), "abc", 0, 3));
  ZipFileReader* r = ZipFileReader::create(dir.file("edge.zip").c_str(), 0);
  // 1024 bytes is the longest name accepted.
  EXPECT_TRUE(r->read_directory());
  EXPECT_EQ(r->entries().size(), 1u);
  ZipFileReader::destroy(r);
  write_file(dir.file("none.zip"), "no local header here, just text");
  r = ZipFileReader::create(dir.file("none.zip").c_str(), 0);
  // A file without a local header at the start reads successfully with no entries.
  EXPECT_TRUE(r->read_directory());
  EXPECT_TRUE(r->entries().empty());
  ZipFileReader::destroy(r);
}

TEST(ZipFileReader, AReplacedFileIsReadAgain) {
  TempDir dir;
  const std::string path = dir.file("ui.zip");
  write_file(path, local_entry("index.html", "first", 0, 5));
  struct timespec old_time[2] = {{1000, 0}, {1000, 0}};
  // Setting the modification time explicitly makes the two versions differ in time even when both
  // are written within one second.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_time, 0), 0);
  ZipFileReader* r = ZipFileReader::create(path.c_str(), 0);
  ASSERT_TRUE(r->read_directory());
  EXPECT_EQ(read_entry(r, "index.html"), "first");

  // The new file puts another entry first, so "index.html" moves to a new offset and stale
  // directory data would read the wrong bytes.
  write_file(path, local_entry("other", "x", 0, 1) + local_entry("index.html", "second!", 0, 7));
  struct timespec new_time[2] = {{2000, 0}, {2000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), new_time, 0), 0);
  // The same reader, without another read_directory call, returns the new content of the replaced
  // file.
  EXPECT_EQ(read_entry(r, "index.html"), "second!");
  ZipFileReader::destroy(r);
}

}  // namespace
