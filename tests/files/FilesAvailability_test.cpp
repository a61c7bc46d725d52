// The per-peer availability table: counting pieces to download and upload,
// peer bitfields of the wrong length, invalidation and reset, and the stored
// form with blocks that end early.
#include "files/FilesAvailability.h"

#include <gtest/gtest.h>

#include <string>

#include "files/SyncFileEntryTree.h"
#include "tests/files/entry_support.h"

namespace {

Vector<uint8_t> bits(std::initializer_list<uint8_t> bytes) {
  Vector<uint8_t> v;
  for (uint8_t b : bytes) v.push_back(b);
  return v;
}

TEST(FilesAvailability, CountsPiecesToDownloadAndUpload) {
  // An entry of 10 pieces; we have pieces 0-3 (bitfield 0x0F, 0x00).
  Vector<uint8_t> mine = bits({0x0F, 0x00, 0x00, 0x00});
  EntryPieces entry{3, 10, 4, &mine};
  Vector<uint8_t> none;
  EntryPieces no_bitfield{3, 10, 4, &none};

  FilesAvailability t;
  struct Case {
    const char* name;
    int32_t peer;
    int32_t have;
    std::string bitfield;
    const EntryPieces* entry;
    uint64_t download, upload;
    bool complete;
  };
  // Peer bits: 0x3C = pieces 2-5, and 0x03 in the second byte = pieces 8, 9
  // (bits of pieces 10 and above are not counted).
  const Case cases[] = {
      {"complete peer", 0, 10, "", &entry, 6, 0, true},
      {"partial with bitfields", 1, 6, std::string("\x3C\xFF", 2), &entry, 4, 2, false},
      {"partial, our bitfield empty", 2, 6, std::string("\x3C\x03", 2), &no_bitfield, 2, 0, false},
      {"fewer than ours, no bitfield", 3, 2, "", &entry, 0, 2, false},
      {"nothing", 4, 0, std::string("\xFF\xFF", 2), &entry, 0, 4, false},
  };
  for (const Case& c : cases) {
    t.SetPeerPieces(c.peer, *c.entry, c.have, reinterpret_cast<const uint8_t*>(c.bitfield.data()), c.bitfield.size());
    EXPECT_EQ(t.CountPiecesToDownload(c.peer, *c.entry), c.download) << c.name;
    EXPECT_EQ(t.CountPiecesToUpload(c.peer, *c.entry), c.upload) << c.name;
    EXPECT_EQ(t.IsPeerComplete(c.peer, *c.entry), c.complete) << c.name;
  }
  // A bitfield is kept only for a partial count.
  EXPECT_TRUE(t.GetRecord(0, 3)->bitfield.empty());
  EXPECT_TRUE(t.GetRecord(4, 3)->bitfield.empty());
  EXPECT_EQ(t.GetRecord(1, 3)->bitfield.size(), 4);

  // No record at all: nothing to download, everything we have to upload;
  // invalidated: neither.
  EXPECT_EQ(t.CountPiecesToDownload(9, entry), 0u);
  EXPECT_EQ(t.CountPiecesToUpload(9, entry), 4u);
  t.Invalidate(1, 3);
  EXPECT_EQ(t.CountPiecesToDownload(1, entry), 0u);
  EXPECT_EQ(t.CountPiecesToUpload(1, entry), 0u);
  EXPECT_FALSE(t.IsPeerComplete(1, entry));

  // New content: every peer's record of the entry starts over.
  t.ResetEntry(3);
  EXPECT_EQ(t.GetRecord(0, 3)->have_count, 0);
  EXPECT_EQ(t.CountPiecesToUpload(0, entry), 4u);

  // Rows grow to the entry index + 128; a negative index changes nothing.
  EXPECT_EQ(t.GetRecord(0, 130)->have_count, 0);
  EXPECT_EQ(t.GetRecord(0, 131), nullptr);
  t.SetPeerPieces(-2, entry, 1, nullptr, 0);
  EntryPieces unindexed{-5, 10, 0, nullptr};
  t.Invalidate(0, -5);
  t.SetPeerPieces(0, unindexed, 1, nullptr, 0);
  EXPECT_EQ(t.RowCount(), 5u);
}

TEST(FilesAvailability, PeerBitfieldsAreCopiedOnlyAsFarAsBothLengthsAllow) {
  // 40 pieces: 8 bytes kept. A 2-byte bitfield is read as far as it goes and
  // the rest is zero; a 100-byte one is cut to 8 bytes.
  EntryPieces entry{0, 40, 0, nullptr};
  FilesAvailability t;
  const uint8_t short_field[2] = {0xAA, 0x55};
  t.SetPeerPieces(0, entry, 8, short_field, sizeof short_field);
  const Vector<uint8_t>& b = t.GetRecord(0, 0)->bitfield;
  ASSERT_EQ(b.size(), 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.begin()), 8), std::string("\xAA\x55\0\0\0\0\0\0", 8));

  std::string long_field(100, '\xFF');
  t.SetPeerPieces(1, entry, 39, reinterpret_cast<const uint8_t*>(long_field.data()), long_field.size());
  EXPECT_EQ(t.GetRecord(1, 0)->bitfield.size(), 8);
  EXPECT_EQ(t.CountPiecesToDownload(1, EntryPieces{0, 40, 0, &b}), 40u - 8u);
}

TEST(FilesAvailability, StoredFormRoundTripsAndShortBlocksAreRefused) {
  FilesAvailability empty;
  Vector<uint8_t> out;
  empty.Serialize(out);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.begin()), static_cast<size_t>(out.size())),
            std::string(8, '\0'));

  FilesAvailability t;
  EntryPieces entry{1, 20, 0, nullptr};
  const uint8_t field[4] = {0x0F, 0, 0, 0};
  t.SetPeerPieces(1, entry, 4, field, sizeof field);
  t.Invalidate(0, 0);
  Vector<uint8_t> stored;
  t.Serialize(stored);
  // Rows of 128 and 129 records (entry index + 128), 8 bytes each, and one
  // 4-byte bitfield.
  EXPECT_EQ(stored.size(), 8 + (8 + 128 * 8) + (8 + 129 * 8) + 4);

  FilesAvailability back;
  ASSERT_TRUE(back.Deserialize(stored.begin(), static_cast<size_t>(stored.size())));
  EXPECT_EQ(back.RowCount(), 2u);
  EXPECT_EQ(back.GetRecord(0, 0)->have_count, -1);
  EXPECT_EQ(back.GetRecord(1, 1)->have_count, 4);
  EXPECT_EQ(back.CountPiecesToDownload(1, EntryPieces{1, 20, 0, nullptr}), 4u);
  Vector<uint8_t> again;
  back.Serialize(again);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(again.begin()), static_cast<size_t>(again.size())),
            std::string(reinterpret_cast<const char*>(stored.begin()), static_cast<size_t>(stored.size())));

  // Every cut short of the whole block is refused and leaves an empty table.
  for (size_t n = 0; n < static_cast<size_t>(stored.size()); n += 97) {
    FilesAvailability cut;
    cut.SetPeerPieces(0, entry, 1, nullptr, 0);
    EXPECT_FALSE(cut.Deserialize(stored.begin(), n)) << n;
    EXPECT_EQ(cut.RowCount(), 0u);
  }
  // Counts that promise more than the block holds are refused before use.
  const uint8_t huge_rows[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(back.Deserialize(huge_rows, 8));
  const uint8_t huge_bitfield[24] = {1, 0, 0, 0, 0, 0, 0, 0, 1,    0,    0,    0,
                                     0, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
  EXPECT_FALSE(back.Deserialize(huge_bitfield, sizeof huge_bitfield));
}

// A tree entry's own pieces, through its availability index.
TEST(FilesAvailability, CountsForATreeEntry) {
  entry_test::ThisDevice device;
  SyncFileEntryTree tree{qstring(entry_test::kRoot)};
  const uint8_t hash[20] = {1};
  SyncFileEntry* e = tree.AddOrUpdateEntry(SyncFileEntry(*entry_test::v2_key(), PathVector(qstring("f")),
                                                         entry_test::kRoot, hash, 12, 12 << 15, SyncFileEntry::kFile));
  ASSERT_NE(e, nullptr);
  const uint8_t mine[4] = {0x07, 0, 0, 0};  // pieces 0-2
  ASSERT_TRUE(e->UpdateHavePieces(3, mine, sizeof mine));
  FilesAvailability t;
  const uint8_t theirs[4] = {0x3C, 0x0F, 0, 0};  // pieces 2-5 and 8-11
  t.SetPeerPieces(2, EntryPieces::Of(*e), 8, theirs, sizeof theirs);
  EXPECT_EQ(t.CountPiecesToDownload(2, EntryPieces::Of(*e)), 7u);
  EXPECT_EQ(t.CountPiecesToUpload(2, EntryPieces::Of(*e)), 2u);
  EXPECT_NE(t.GetRecord(2, e->GetAvailabilityIndex()), nullptr);
}

}  // namespace
