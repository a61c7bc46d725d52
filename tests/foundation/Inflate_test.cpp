// Tests of the DEFLATE decoder and of gzip members: streams made by zlib and
// by the gzip tool decode exactly; truncated, damaged and oversized input
// gives the documented result codes.
#include "foundation/Inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Asks zlib for a raw DEFLATE stream (windowBits -15: no zlib header or Adler-32 trailer), which
// is the format inflate_raw takes; the vector is then cut to total_out, the bytes zlib actually
// wrote.
Bytes deflate_raw(const std::string& text, int level, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z = {};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  // deflateBound plus slack gives enough room for one deflate call with Z_FINISH to end the
  // stream, which the next EXPECT checks.
  Bytes out(deflateBound(&z, text.size()) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A gzip member written by zlib with a file name and a comment in its header.
Bytes gzip_with_name_and_comment(const std::string& text) {
  z_stream z = {};
  // windowBits 31 (15 + 16) makes zlib wrap the stream in a gzip header and trailer instead of a
  // zlib one.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header header = {};
  header.name = reinterpret_cast<Bytef*>(const_cast<char*>("notes.txt"));
  header.comment = reinterpret_cast<Bytef*>(const_cast<char*>("a comment for the header"));
  // With hcrc set, a CRC-16 of the header follows the name and comment, so the decoder must also
  // step over that field.
  header.hcrc = 1;
  EXPECT_EQ(deflateSetHeader(&z, &header), Z_OK);
  Bytes out(deflateBound(&z, text.size()) + 128);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The fixed seed gives the same text for the same n on every run. Repeated words give the
// compressor long matches, while the occasional random byte, possibly 0 or above 127, puts NULs
// and non-ASCII bytes into the text.
std::string sample_text(size_t n) {
  std::mt19937 rng(7);
  std::string s;
  const char* words[] = {"sync ", "folder ", "peer ", "piece ", "hash ", "\n", "journal "};
  while (s.size() < n) {
    s += words[rng() % 7];
    if (rng() % 5 == 0) s += static_cast<char>(rng() % 256);
  }
  // The last word may overshoot n, so the text is cut to exactly n bytes.
  s.resize(n);
  return s;
}

// Decodes in one call into room bytes. out_length goes in as the room and comes back as the bytes
// written. The string gets those bytes even when the call fails, so a test can check partial
// output.
int inflate_all(const Bytes& in, std::string* out, size_t room) {
  std::vector<uint8_t> buf(room + 1);  // never null, also for room 0
  size_t out_length = room;
  size_t in_length = in.size();
  int rc = inflate_raw(buf.data(), &out_length, in.data(), &in_length);
  out->assign(reinterpret_cast<char*>(buf.data()), out_length);
  return rc;
}

TEST(Inflate, DecodesWhatZlibWrites) {
  struct Case {
    size_t size;
    int level;
    int strategy;
  };
  // Level 0, fixed codes, level 9, Huffman-only and RLE make zlib emit different kinds of block.
  // Sizes 0 and 1 cover the shortest streams.
  const Case cases[] = {
      {0, 6, Z_DEFAULT_STRATEGY}, {1, 6, Z_DEFAULT_STRATEGY},      {100000, 0, Z_DEFAULT_STRATEGY},
      {100000, 1, Z_FIXED},       {100000, 9, Z_DEFAULT_STRATEGY}, {100000, 9, Z_HUFFMAN_ONLY},
      {300000, 6, Z_RLE},
  };
  for (const Case& c : cases) {
    std::string text = sample_text(c.size);
    Bytes packed = deflate_raw(text, c.level, c.strategy);
    std::string out;
    // One byte of spare room shows that the decoder stops at the end of the stream rather than
    // filling the buffer.
    EXPECT_EQ(inflate_all(packed, &out, text.size() + 1), kInflateOk) << c.size << " " << c.level;
    EXPECT_EQ(out, text);
    // Without an output buffer the decoder only counts.
    size_t counted = 0;
    size_t used = packed.size();
    // A null output starts the count at 0, yet the call still returns the full decoded length. The
    // input count shows that the whole stream was consumed.
    EXPECT_EQ(inflate_raw(nullptr, &counted, packed.data(), &used), kInflateOk);
    EXPECT_EQ(counted, text.size());
    EXPECT_EQ(used, packed.size());
  }
}

TEST(Inflate, ResultCodesOfBadInput) {
  const std::string text = sample_text(5000);
  const Bytes packed = deflate_raw(text, 9);
  std::string out;
  // Dropping the last 10 bytes leaves the stream unfinished. With 4999 bytes of room for the
  // 5000-byte text, the call reports a full output and still delivers the first 4999 bytes.
  EXPECT_EQ(inflate_all(Bytes(packed.begin(), packed.end() - 10), &out, 10000), kInflateInputEnded);
  EXPECT_EQ(inflate_all(packed, &out, 4999), kInflateOutputFull);
  EXPECT_EQ(out, text.substr(0, 4999));

  struct Case {
    const char* name;
    Bytes stream;
    int code;
  };
  const Case cases[] = {
      {"empty input", {}, kInflateInputEnded},
      {"stored block", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'}, kInflateOk},
      {"stored length without its complement", {0x01, 0x05, 0x00, 0x00, 0x00}, kInflateBadStoredLength},
      {"stored block cut short", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a'}, kInflateInputEnded},
      {"block type 3", {0x07}, kInflateBadBlockType},
      {"287 literal/length codes", {0xF5, 0x00, 0x00}, kInflateTooManyCodes},
      {"back reference before any output", {0x03, 0x02}, kInflateDistanceTooFar},
      {"not the last block, then nothing", {0x00, 0x00, 0x00, 0xFF, 0xFF}, kInflateInputEnded},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inflate_all(c.stream, &out, 100), c.code) << c.name;
  }
}

TEST(Inflate, RandomInputNeverReadsOrWritesOutOfBounds) {
  std::mt19937 rng(42);
  std::string out;
  const Bytes valid = deflate_raw(sample_text(3000), 9);
  for (int round = 0; round < 3000; round++) {
    // Random bytes, or a real stream with a few damaged bytes.
    Bytes junk;
    if (round % 2) {
      junk.resize(rng() % 64);
      for (uint8_t& b : junk) b = static_cast<uint8_t>(rng());
    } else {
      junk = valid;
      // 1 + rng() % 255 is never 0, so each XOR really changes the byte it hits.
      for (int k = 0; k < 3; k++) junk[rng() % junk.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    }
    // The room varies from 0 to 3999 bytes, so output-full is reached at many points of the
    // stream.
    int rc = inflate_all(junk, &out, rng() % 4000);
    // Whatever the damage, the result must fall in the range from kInflateDistanceTooFar to
    // kInflateInputEnded.
    EXPECT_GE(rc, kInflateDistanceTooFar);
    EXPECT_LE(rc, kInflateInputEnded);
  }
}

TEST(Gzip, MemberWithNameAndCommentDecodes) {
  const std::string text = sample_text(70000);
  Bytes member = gzip_with_name_and_comment(text);
  size_t size = 0;
  uint8_t* out = gunzip_alloc(member.data(), member.size(), &size);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size), text);
  // The buffer holds a 0 byte just past size, so the decoded text also works as a C string.
  EXPECT_EQ(out[size], 0);
  free(out);
}

TEST(Gzip, FileWrittenByTheGzipTool) {
  TempDir dir;
  const std::string text = sample_text(20000);
  write_file(dir.file("report.txt"), text);
  int status = 0;
  // -N stores the file name, so FNAME is set. stderr is merged, so a missing tool only shows as a
  // nonzero status, and the test skips then.
  run_command("gzip -N -9 " + dir.file("report.txt") + " 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "the gzip tool is not available";
  std::string member = read_file(dir.file("report.txt.gz"));
  // 18 bytes is the smallest gzip member: a 10-byte header, then an 8-byte trailer of CRC-32 and
  // ISIZE.
  ASSERT_GT(member.size(), 18u);
  // Byte 3 is the gzip flag byte, and 8 is its FNAME bit.
  EXPECT_EQ(member[3] & 8, 8);  // FNAME
  size_t size = 0;
  uint8_t* out = gunzip_alloc(reinterpret_cast<const uint8_t*>(member.data()), member.size(), &size);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size), text);
  free(out);
}

TEST(Gzip, HeaderRefusals) {
  const Bytes good = gzip_with_name_and_comment("some text");
  auto with = [&](size_t at, uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  Bytes oversized = good;  // ISIZE of 5 MiB + 1
  const uint32_t isize = 0x500001;
  // ISIZE sits in the member's last 4 bytes; memcpy stores the value in host byte order.
  memcpy(&oversized[oversized.size() - 4], &isize, 4);
  // Keeps the 10-byte header plus 4 bytes and pads to 18 with 'n'. Setting the flag byte to FNAME
  // alone leaves a name that no NUL ends before the input does.
  Bytes name_to_end(good.begin(), good.begin() + 14);  // FNAME runs to the end
  name_to_end.resize(18, 'n');
  name_to_end[3] = 8;

  struct Case {
    const char* name;
    Bytes member;
  };
  const Case cases[] = {
      {"shorter than 18 bytes", Bytes(good.begin(), good.begin() + 17)},
      {"not a gzip magic", with(0, 0x1E)},
      {"not deflate", with(2, 7)},
      {"name without its NUL", name_to_end},
      {"more than 5 MiB announced", oversized},
  };
  for (const Case& c : cases) {
    size_t size = 0;
    EXPECT_EQ(gunzip_alloc(c.member.data(), c.member.size(), &size), nullptr) << c.name;
  }
  size_t deflate_length = 0;
  uint32_t announced = 0;
  // The header parser accepts the oversized member and reports the announced size, so the refusal
  // of that member comes from gunzip_alloc itself.
  EXPECT_NE(gzip_parse_header(oversized.data(), oversized.size(), &deflate_length, &announced), nullptr);
  EXPECT_EQ(announced, 0x500001u);
}

}  // namespace
