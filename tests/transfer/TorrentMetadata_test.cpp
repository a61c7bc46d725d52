// Metadata: what the parser accepts (piece-length bounds, lengths, piece
// counts, the hash of the metadata for each key generation, encrypted piece
// hashes), and what the receiver does with pieces from peers: an info
// dictionary assembled from pieces in any order, announcements over the
// limit, pieces that do not fit, and a buffer that grows only with what
// arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "crypto/SyncSecret.h"
#include "net/network.h"
#include "tests/common/log_capture.h"
#include "tests/transfer/torrent_support.h"

namespace {

class Metadata : public TorrentTest {
 protected:
  // A transfer that has not parsed anything yet, for an entry of `size`
  // bytes and `file_hash`.
  TorrentFile* Fresh(uint64_t size, const uint8_t file_hash[20], std::shared_ptr<FolderKey> key) {
    FakeEntry entry;
    entry.root = dir_.path();
    entry.size = size;
    memcpy(entry.file_hash, file_hash, 20);
    auto* t = new TorrentFile;
    t->Init(entry.Clone(), std::make_shared<TestController>(key));
    owned_.push_back(std::make_unique<Owned>(t));
    return t;
  }
  // A transfer waiting for its metadata from peers.
  TorrentFile* Waiting() {
    TorrentFile* t = Make(entry_, /*with_metadata=*/false);
    Start(t);
    return t;
  }
  void SetUp() override {
    TorrentTest::SetUp();
    // Enough piece hashes for an info dictionary of four metadata pieces
    // (the file itself is never read here).
    const std::string hashes = Bytes(3000 * 20, 9);
    metadata_ =
        BuildMetadataFromHashes(std::vector<uint8_t>(hashes.begin(), hashes.end()), 3000 * 16384, 16384, key_.get());
    entry_.root = dir_.path();
    entry_.size = 3000 * 16384;
    entry_.pieces = 3000;
    memcpy(entry_.file_hash, metadata_.file_hash, 20);
    info_size_ = static_cast<uint64_t>(metadata_.buffer.size()) - 8;
  }
  void TearDown() override {
    owned_.clear();
    TorrentTest::TearDown();
  }
  const uint8_t* Info(uint64_t piece) const { return metadata_.buffer.begin() + 7 + piece * 16384; }
  size_t PieceLength(uint64_t piece) const {
    return static_cast<size_t>(std::min<uint64_t>(16384, info_size_ - piece * 16384));
  }

  struct Owned {
    explicit Owned(TorrentFile* t) : t(t) {}
    ~Owned() {
      NetworkLock lock;
      delete t;
    }
    TorrentFile* t;
  };
  std::vector<std::unique_ptr<Owned>> owned_;
  FakeEntry entry_;
  uint64_t info_size_ = 0;
};

// The parser, one row per rule. Each row builds the metadata of a small
// file, changes one thing, and says whether the result must be accepted.
// The entry says the file's size: the row's length where the row changes
// it (a range rule is tested), the real one where it only pretends
// (`entry_size`).
TEST_F(Metadata, TheParserAcceptsOnlyWellFormedMetadataThatMatchesTheEntry) {
  auto v2 = CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str());
  auto v3 = CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str());
  ASSERT_TRUE(v3 && v3->IsV3() && v3->CanEncrypt());
  const std::string small = Bytes(100000, 1);
  const auto* bytes = reinterpret_cast<const uint8_t*>(small.data());
  struct Row {
    const char* name;
    std::shared_ptr<FolderKey> key;
    uint64_t piece_length;
    MetadataShape shape;
    bool wrong_hash;
    bool accepted;
    const char* why;          // the log line of a refusal
    int64_t entry_size = -1;  // -1: the length the metadata says
  };
  const int64_t k2_44 = int64_t{1} << 44;
  std::vector<Row> rows = {
      {"smallest piece length", v2, 16384, {}, false, true, ""},
      {"below the smallest piece length", v2, 16384, {16383, -1, -1}, false, false, "piece length out of range"},
      {"largest piece length", v2, 33554432, {}, false, true, ""},
      {"above the largest piece length", v2, 33554432, {33554433, -1, -1}, false, false, "piece length out of range"},
      {"length 0", v2, 16384, {-1, 0, 0}, false, false, "piece count out of range"},
      {"length of 16 TiB", v2, 33554432, {-1, k2_44, -1}, false, false, "file too long"},
      {"2^20 pieces", v2, 16384, {-1, int64_t{1} << 34, -1}, false, false, "piece count out of range"},
      {"a piece hash short", v2, 16384, {-1, -1, 6}, false, false, "does not fit the piece count"},
      {"wrong hash, older key", v2, 16384, {}, true, false, "hash does not match"},
      {"wrong hash, third generation", v3, 16384, {}, true, false, "hash does not match"},
      {"third generation, encrypted hashes", v3, 16384, {}, false, true, ""},
      {"encrypted hashes one short", v3, 16384, {-1, -1, 6}, false, false, "\"epieces\" too short"},
      // Seven pieces of 16 KiB hold up to 114,688 bytes: under an older key
      // the hash allows any length of seven pieces, and any piece length
      // with it.
      {"longer than the entry, older key", v2, 16384, {-1, 114688, -1}, false, false, "length differs", 100000},
      {"shorter than the entry, older key", v2, 16384, {-1, 98305, -1}, false, false, "length differs", 100000},
      {"larger pieces and length, older key",
       v2,
       16384,
       {33554432, 7 * 33554432LL, -1},
       false,
       false,
       "length differs",
       100000},
      {"longer than the entry, third generation", v3, 16384, {-1, 114688, -1}, false, false, "length differs", 100000},
  };
  for (const Row& row : rows) {
    LogCapture log;
    BuiltMetadata m = BuildMetadata(bytes, small.size(), row.piece_length, row.key.get(), row.shape);
    if (row.wrong_hash) m.file_hash[0] ^= 1;
    const int64_t said = row.shape.length >= 0 ? row.shape.length : static_cast<int64_t>(small.size());
    TorrentFile* t = Fresh(static_cast<uint64_t>(row.entry_size >= 0 ? row.entry_size : said), m.file_hash, row.key);
    NetworkLock lock;
    EXPECT_EQ(t->ParseMetadata(m.buffer), row.accepted) << row.name;
    if (!row.accepted) {
      EXPECT_EQ(log.Count(row.why), 1) << row.name;
      continue;
    }
    const uint64_t pieces = (small.size() + row.piece_length - 1) / row.piece_length;
    EXPECT_EQ(t->piece_count(), pieces) << row.name;
    EXPECT_EQ(t->piece_length(), row.piece_length) << row.name;
    EXPECT_EQ(t->storage().length(), small.size()) << row.name;
    EXPECT_EQ(t->info_offset(), 7u) << row.name;
    EXPECT_EQ(t->metadata_size(), static_cast<uint64_t>(m.buffer.size()) - 8) << row.name;
    // The plain hashes, also when they travelled encrypted.
    EXPECT_EQ(memcmp(t->piece_hashes(), m.hashes.data(), m.hashes.size()), 0) << row.name;
  }
}

TEST_F(Metadata, AnInfoDictionaryIsAssembledFromPiecesArrivingInAnyOrder) {
  TorrentFile* t = Waiting();
  NetworkLock lock;
  ASSERT_TRUE(t->SetMetadataSize(info_size_));
  uint64_t wanted[16];
  const int n = t->GetMetadataRequests(wanted, 16);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(t->GetMetadataRequests(wanted, 16), 0);  // nothing left to ask for
  std::vector<uint64_t> order = {3, 0, 2, 1};
  for (uint64_t piece : order) {
    t->ReceiveMetadataPiece(piece, Info(piece), PieceLength(piece));
    t->ReceiveMetadataPiece(piece, Info(piece), PieceLength(piece));  // a second copy counts once
  }
  EXPECT_EQ(t->metadata_pieces_received(), 4u);
  ASSERT_EQ(t->metadata().size(), metadata_.buffer.size());
  EXPECT_EQ(memcmp(t->metadata().begin(), metadata_.buffer.begin(), metadata_.buffer.size()), 0);
  t->Tick(false);
  EXPECT_TRUE(t->HasFlag(TorrentFile::kHasMetadata));
  EXPECT_EQ(t->state(), TorrentFile::kRecheck);
  EXPECT_EQ(t->piece_count(), 3000u);
}

TEST_F(Metadata, AnnouncedSizesAboveTheLimitOrChangingAreRefused) {
  TorrentFile* t = Waiting();
  NetworkLock lock;
  EXPECT_FALSE(t->SetMetadataSize(16 * 1048576 + 1));
  EXPECT_EQ(t->metadata_size(), 0u);
  EXPECT_TRUE(t->SetMetadataSize(16 * 1048576));
  EXPECT_TRUE(t->SetMetadataSize(16 * 1048576));
  EXPECT_FALSE(t->SetMetadataSize(info_size_));
}

// Pieces a hostile peer sends: none of them is written, and the request is
// withdrawn so the piece can be asked for again.
TEST_F(Metadata, PiecesThatDoNotFitTheAnnouncedSizeAreNeverWritten) {
  TorrentFile* t = Waiting();
  NetworkLock lock;
  std::vector<uint8_t> junk(16384, 0xEE);
  uint64_t wanted[8];

  // Before any size is known only piece 0 is asked for, once at a time.
  ASSERT_EQ(t->GetMetadataRequests(wanted, 8), 1);
  EXPECT_EQ(wanted[0], 0u);
  EXPECT_EQ(t->GetMetadataRequests(wanted, 8), 0);
  t->ReceiveMetadataPiece(0, junk.data(), junk.size());
  EXPECT_EQ(t->metadata().size(), 0);
  EXPECT_EQ(t->metadata_request_count(), 0u);

  // A metadata of 20000 bytes: piece 1 has 3616 bytes, not more.
  ASSERT_TRUE(t->SetMetadataSize(20000));
  ASSERT_EQ(t->GetMetadataRequests(wanted, 8), 2);
  t->ReceiveMetadataPiece(1, junk.data(), 16384);
  t->ReceiveMetadataPiece(1, junk.data(), 3615);
  t->ReceiveMetadataPiece(1, junk.data(), 16385);
  EXPECT_EQ(t->metadata().size(), 0);
  EXPECT_EQ(t->metadata_pieces_received(), 0u);
  // An index past the count was never asked for.
  t->ReceiveMetadataPiece(2, junk.data(), 3616);
  t->ReceiveMetadataPiece(UINT64_MAX / 16384, junk.data(), 3616);
  EXPECT_EQ(t->metadata().size(), 0);
  // The withdrawn piece is asked for again.
  ASSERT_EQ(t->GetMetadataRequests(wanted, 8), 1);
  EXPECT_EQ(wanted[0], 1u);
  t->ReceiveMetadataPiece(1, junk.data(), 3616);
  EXPECT_EQ(t->metadata().size(), 20008);
  EXPECT_EQ(t->metadata_pieces_received(), 1u);
}

TEST_F(Metadata, TheBufferGrowsWithThePiecesReceivedNotWithTheAnnouncement) {
  TorrentFile* t = Waiting();
  NetworkLock lock;
  std::vector<uint8_t> piece(16384, 0x11);
  ASSERT_TRUE(t->SetMetadataSize(16 * 1048576));
  uint64_t wanted[2];
  ASSERT_EQ(t->GetMetadataRequests(wanted, 2), 2);
  EXPECT_EQ(t->metadata().size(), 0);
  t->ReceiveMetadataPiece(0, piece.data(), piece.size());
  EXPECT_EQ(t->metadata().size(), 7 + 16384);
  t->ReceiveMetadataPiece(1, piece.data(), piece.size());
  EXPECT_EQ(t->metadata().size(), 7 + 2 * 16384);
  EXPECT_LT(t->metadata().capacity, 4u * 16384);
}

// A buffer that does not verify starts the fetch over with a peer that was
// not asked before.
TEST_F(Metadata, AFailedVerificationAsksAnotherPeerFirst) {
  LogCapture log;
  TorrentFile* t = Waiting();
  std::vector<ScriptedPeer*> candidates;
  for (uint8_t id = 1; id <= 4; id++) {
    peers_.push_back(std::make_unique<ScriptedPeer>(t, nullptr, 0, id));
    peers_.back()->supports_metadata = true;
    candidates.push_back(peers_.back().get());
  }
  NetworkLock lock;
  for (ScriptedPeer* p : candidates) {
    t->AddPeer(p);
    p->handshake_completed = true;
  }
  std::vector<ScriptedPeer*> asked;
  auto source = [&] {
    for (ScriptedPeer* p : candidates)
      if (p->metadata_source) return p;
    return static_cast<ScriptedPeer*>(nullptr);
  };
  t->PickMetadataPeer(false);
  for (int round = 0; round < 4; round++) {
    ScriptedPeer* s = source();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), s), 0) << round;
    asked.push_back(s);
    // The source sends a dictionary that does not match the entry.
    std::vector<uint8_t> bad(metadata_.buffer.begin() + 7, metadata_.buffer.end() - 1);
    bad[bad.size() / 2] ^= 1;
    ASSERT_TRUE(t->SetMetadataSize(bad.size()));
    uint64_t wanted[8];
    ASSERT_EQ(t->GetMetadataRequests(wanted, 8), 4);
    for (uint64_t i = 0; i < 4; i++) t->ReceiveMetadataPiece(i, bad.data() + i * 16384, PieceLength(i));
    t->Tick(false);
    EXPECT_FALSE(t->HasFlag(TorrentFile::kHasMetadata));
    EXPECT_EQ(t->metadata_size(), 0u);
  }
  EXPECT_EQ(log.Count("BAN peer: Responsible for metadata not being loaded!"), 4);
  t->DisconnectAllPeers();
}

}  // namespace
