// Availability summaries: the version 1 and 2 record codings with their bit
// counts, reading them back, and reading a peer's stream that ends early.
#include "files/AvailabilityInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/hashes.h"

namespace {

// The 20-byte tree hash given to every writer and reader below; the hash check at the end feeds
// all 20 of its bytes in front of the stream.
const uint8_t kTree[20] = {1, 2, 3};

// One entry as WriteRecord takes it: its piece count, the pieces held, and whether it is excluded
// from the selection.
struct Entry {
  uint64_t pieces, have;
  bool excluded;
};

// Copies the writer's stream into a string so EXPECT_EQ can compare it with the expected bytes and
// print both on failure.
std::string bytes(const AvailabilityInfo& a) {
  return std::string(reinterpret_cast<const char*>(a.Stream().begin()), static_cast<size_t>(a.Stream().size()));
}

// Each case writes one record with both codings, checks its bit length and bytes, then reads it
// back. In version 1 a record opens with a 2-bit code (0 none, 1 a 16-bit count, 2 a 32-bit count,
// 3 complete), so counted records take 2+16=18 or 2+32=34 bits. Version 2 spends a whole byte on
// its code (0 complete, 1 none, 2 a 32-bit count, 3 excluded), so its records take 8 or 8+32=40
// bits.
TEST(AvailabilityInfo, RecordCodingsOfBothVersions) {
  struct Case {
    const char* name;
    Entry entry;
    uint64_t v1_bits;
    std::string v1;
    uint64_t v2_bits;
    std::string v2;
  };
  // 70,000 is 1·65536 + 4464, so it does not fit 16 bits and needs code 2 in version 1. Version 2
  // writes it as 4 little-endian bytes after the code byte. A folder with 0 pieces holds all of
  // them and is coded as complete.
  const Case cases[] = {
      // Code 1 and the 16-bit value 5: 01, then 5 from bit 2 on.
      {"5 of 8", {8, 5, false}, 18, std::string("\x15\x00\x00", 3), 40, std::string("\x02\x05\x00\x00\x00", 5)},
      // Code 2 and the values 4464 (0x1170) and 1.
      {"70,000 of 100,000",
       {100000, 70000, false},
       34,
       std::string("\xC2\x45\x04\x00\x00", 5),
       40,
       std::string("\x02\x70\x11\x01\x00", 5)},
      {"complete", {8, 8, false}, 2, std::string("\x03", 1), 8, std::string("\x00", 1)},
      {"folder (no pieces)", {0, 0, false}, 2, std::string("\x03", 1), 8, std::string("\x00", 1)},
      {"none", {8, 0, false}, 2, std::string("\x00", 1), 8, std::string("\x01", 1)},
      // Not selected: excluded in version 2, coded by its count in version 1.
      {"unselected", {8, 0, true}, 2, std::string("\x00", 1), 8, std::string("\x03", 1)},
      {"unselected partial", {8, 3, true}, 18, std::string("\x0D\x00\x00", 3), 8, std::string("\x03", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AvailabilityInfo_v1 v1(kTree);
    AvailabilityInfo_v2 v2(kTree);
    v1.WriteRecord(c.entry.pieces, c.entry.have, c.entry.excluded);
    v2.WriteRecord(c.entry.pieces, c.entry.have, c.entry.excluded);
    EXPECT_EQ(v1.WritePosition(), c.v1_bits);
    EXPECT_EQ(bytes(v1), c.v1);
    EXPECT_EQ(v2.WritePosition(), c.v2_bits);
    EXPECT_EQ(bytes(v2), c.v2);

    // The readers are built over the writers' own bytes, so this half checks decoding against
    // encoding, not against the table.
    AvailabilityInfo_v1 r1(kTree, v1.Stream().begin(), static_cast<size_t>(v1.Stream().size()));
    AvailabilityInfo_v2 r2(kTree, v2.Stream().begin(), static_cast<size_t>(v2.Stream().size()));
    AvailabilityRecord a = r1.ReadNext(), b = r2.ReadNext();
    EXPECT_TRUE(a.valid && b.valid);
    // Version 1 has no excluded flag, so an unselected entry reads back as an ordinary count. The
    // count is checked only when the record is not complete.
    EXPECT_EQ(a.complete, c.entry.have == c.entry.pieces);
    if (!a.complete) {
      EXPECT_EQ(a.have_count, c.entry.have);
    }
    // Version 2 keeps no count for an excluded entry ("unselected partial" holds 3 pieces yet is
    // one code byte), so completeness and count are checked only for entries that are not
    // excluded.
    EXPECT_EQ(b.excluded, c.entry.excluded);
    if (!b.excluded) {
      EXPECT_EQ(b.complete, c.entry.have == c.entry.pieces);
      if (!b.complete) {
        EXPECT_EQ(b.have_count, c.entry.have);
      }
    }
  }
}

TEST(AvailabilityInfo, StreamsOfManyEntriesReadBackInOrder) {
  // Every entry complete: 2 bits each in version 1 (all code 3), one zero
  // byte each in version 2.
  AvailabilityInfo_v1 v1(kTree);
  AvailabilityInfo_v2 v2(kTree);
  // Five complete records of 2 bits each fill 10 bits: one full byte, then a second byte with its
  // two low bits set.
  for (int i = 0; i < 5; i++) {
    v1.WriteRecord(4, 4, false);
    v2.WriteRecord(4, 4, false);
  }
  EXPECT_EQ(bytes(v1), std::string("\xFF\x03", 2));
  EXPECT_EQ(v1.WritePosition(), 10u);
  EXPECT_EQ(bytes(v2), std::string(5, '\0'));

  // Mixed records at every bit offset of version 1.
  const std::vector<Entry> entries = {{8, 8, false},          {8, 5, false}, {9, 0, false},
                                      {100000, 70000, false}, {3, 3, false}, {70000, 65535, false},
                                      {70000, 65536, false},  {1, 0, true}};
  // Version 1 records here are 2, 18 and 34 bits long, so later records start at offsets that are
  // not byte aligned. 65535 is the largest count the 16-bit code holds, and 65536 the smallest
  // that needs 32 bits.
  AvailabilityInfo_v1 w1(kTree);
  AvailabilityInfo_v2 w2(kTree);
  for (const Entry& e : entries) {
    w1.WriteRecord(e.pieces, e.have, e.excluded);
    w2.WriteRecord(e.pieces, e.have, e.excluded);
  }
  AvailabilityInfo_v1 r1(kTree, w1.Stream().begin(), static_cast<size_t>(w1.Stream().size()));
  AvailabilityInfo_v2 r2(kTree, w2.Stream().begin(), static_cast<size_t>(w2.Stream().size()));
  for (const Entry& e : entries) {
    AvailabilityRecord a = r1.ReadNext(), b = r2.ReadNext();
    ASSERT_TRUE(a.valid && b.valid);
    // A complete record carries no count, so the expected have is taken from the piece count
    // instead.
    EXPECT_EQ(a.complete ? e.pieces : a.have_count, e.have);
    EXPECT_EQ(b.excluded, e.excluded);
    if (!b.excluded) {
      EXPECT_EQ(b.complete ? e.pieces : b.have_count, e.have);
    }
  }

  // The hash covers the tree hash and the stream.
  uint8_t h[20];
  // Hash must equal SHA-1 over the 20 tree-hash bytes followed by the stream, in that order.
  w2.Hash(h);
  SHA1Hasher expect;
  expect.update(kTree, 20);
  expect.update(w2.Stream().begin(), static_cast<size_t>(w2.Stream().size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 20),
            std::string(reinterpret_cast<const char*>(expect.finish()), 20));
}

// Each case lists the validity of the records read in turn: a record cut short, and every read
// after the last whole record, must come back invalid.
TEST(AvailabilityInfo, AStreamThatEndsEarlyGivesInvalidRecords) {
  struct Case {
    int version;
    std::string stream;
    std::vector<bool> valid;  // the records read in turn
  };
  // In version 1, one byte holds four 2-bit code-3 records, and the fifth read finds no bits left.
  // Code 2 in three bytes leaves 24-2=22 bits for a 32-bit count. In version 2 the bytes 00, 03,
  // 01 read as complete, excluded and none, and a fourth read finds the end.
  const Case cases[] = {
      {1, "", {false}},
      {1, std::string("\x01", 1), {false}},          // code 1, no count
      {1, std::string("\x02\xFF\xFF", 3), {false}},  // code 2, 22 of 32 bits
      {1, std::string("\xFF", 1), {true, true, true, true, false}},
      {2, std::string("\x02\x01\x00\x00", 4), {false}},  // code 2, 24 of 32 bits
      {2, std::string("\x07", 1), {false}},              // unknown code
      {2, std::string("\x00\x03\x01", 3), {true, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(c.stream.data());
    AvailabilityInfo_v1 r1(kTree, p, c.stream.size());
    AvailabilityInfo_v2 r2(kTree, p, c.stream.size());
    // Both readers are built over the same bytes; the case's version picks which one is read
    // through the shared base type.
    AvailabilityInfo& r = c.version == 1 ? static_cast<AvailabilityInfo&>(r1) : r2;
    for (bool valid : c.valid) EXPECT_EQ(r.ReadNext().valid, valid);
  }
}

}  // namespace
