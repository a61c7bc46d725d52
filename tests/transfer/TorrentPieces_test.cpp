// Downloads in one process from scripted peers: a file of several pieces
// arrives block by block into its suffix file and every piece is checked
// before it counts; a corrupted block fails its piece, is reported to the
// peer that sent it only, and the piece is fetched again; one connection
// gets the pieces in index order; a block delivered twice counts once. Also
// the picker's rules for block sizes and multipliers, given-up requests, and
// the bound on pieces a peer reports bad.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "foundation/hashes.h"
#include "net/network.h"
#include "tests/common/log_capture.h"
#include "tests/transfer/torrent_support.h"
#include "transfer/TorrentSession.h"

namespace {

constexpr uint64_t kPiece = 65536;  // two blocks a piece

class Pieces : public TorrentTest {
 protected:
  // A file of 5 whole pieces and a short last one, waiting for peers in
  // state DOWNLOAD.
  TorrentFile* Downloading(const std::string& content) {
    FakeEntry entry = MakeEntry(content, kPiece);
    TorrentFile* t = Make(entry);
    Start(t);
    EXPECT_TRUE(RunUntil([&] { return t->state() == TorrentFile::kDownload; }));
    return t;
  }
  ScriptedPeer* Peer(TorrentFile* t, const std::string& content, uint8_t id) {
    peers_.push_back(
        std::make_unique<ScriptedPeer>(t, reinterpret_cast<const uint8_t*>(content.data()), content.size(), id));
    NetworkLock lock;
    peers_.back()->Attach();
    return peers_.back().get();
  }
};

TEST_F(Pieces, AFileOfSeveralPiecesArrivesBlockByBlockAndEveryPieceIsChecked) {
  LogCapture log;
  const std::string content = Bytes(5 * kPiece + 12345, 1);
  TorrentFile* t = Downloading(content);
  ScriptedPeer* a = Peer(t, content, 0xA1);
  ScriptedPeer* b = Peer(t, content, 0xB2);

  ASSERT_TRUE(Download(t, {a, b}));
  EXPECT_EQ(t->error_code(), 0) << t->error_text();
  EXPECT_EQ(t->held_count(), 6u);
  EXPECT_EQ(t->bytes_received(), content.size());
  EXPECT_EQ(t->hash_failures(), 0u);
  EXPECT_EQ(a->delivered + b->delivered, 11u);  // 6 pieces, the last one a single block
  for (int piece = 0; piece < 6; piece++)
    EXPECT_EQ(log.Count("piece " + std::to_string(piece) + " complete"), 1) << piece;
  EXPECT_EQ(log.Count("all pieces completed, making close handles job"), 1);
  // Every held piece was announced to both connections.
  EXPECT_EQ(a->haves.size(), 6u);
  EXPECT_EQ(b->haves.size(), 6u);

  // The download went to the suffix file and is handed over as such.
  auto* finish = static_cast<SyncTorrentFinishThreadMessage*>(controller_->Find("SyncTorrentFinishThreadMessage"));
  ASSERT_NE(finish, nullptr);
  EXPECT_EQ(finish->download_type(), TorrentFile::kTypeSuffix);
  EXPECT_EQ(finish->transfer(), t);
  EXPECT_EQ(ReadFile(P("file.bin.qvs")), content);
  EXPECT_FALSE(SyncFileInfo(P("file.bin").c_str()).Exists());
}

TEST_F(Pieces, ACorruptedBlockFailsItsPieceIsReportedToItsSupplierOnlyAndIsFetchedAgain) {
  LogCapture log;
  const std::string content = Bytes(5 * kPiece + 12345, 2);
  TorrentFile* t = Downloading(content);
  ScriptedPeer* a = Peer(t, content, 0xA1);
  ScriptedPeer* b = Peer(t, content, 0xB2);
  // Only a holds piece 2, and its first block of it arrives damaged.
  std::vector<bool> without_2(6, true);
  without_2[2] = false;
  b->SetPieces(without_2);
  a->corrupt_piece = 2;

  ASSERT_TRUE(Download(t, {a, b}));
  EXPECT_EQ(t->error_code(), 0) << t->error_text();
  EXPECT_EQ(log.Count("*** PIECE 2 FAILED HASH CHECK"), 1);
  EXPECT_EQ(t->hash_failures(), 1u);
  EXPECT_EQ(t->bytes_wasted(), kPiece);
  EXPECT_EQ(a->bad_pieces, std::vector<uint32_t>{2});
  EXPECT_TRUE(b->bad_pieces.empty());
  // Fetched again, and the file is whole.
  EXPECT_EQ(log.Count("piece 2 complete"), 1);
  EXPECT_EQ(t->held_count(), 6u);
  EXPECT_EQ(ReadFile(P("file.bin.qvs")), content);
}

// Blocks written in order feed their piece's hash as they are written; a
// piece of one block (the short last one) is checked that way too, and a
// damaged one fails the same way.
TEST_F(Pieces, ADamagedPieceOfOneBlockFailsItsCheckAndIsFetchedAgain) {
  LogCapture log;
  const std::string content = Bytes(5 * kPiece + 12345, 4);
  TorrentFile* t = Downloading(content);
  ScriptedPeer* a = Peer(t, content, 0xA1);
  a->corrupt_piece = 5;

  ASSERT_TRUE(Download(t, {a}));
  EXPECT_EQ(t->error_code(), 0) << t->error_text();
  EXPECT_EQ(log.Count("*** PIECE 5 FAILED HASH CHECK"), 1);
  EXPECT_EQ(t->hash_failures(), 1u);
  EXPECT_EQ(t->bytes_wasted(), 12345u);
  EXPECT_EQ(a->bad_pieces, std::vector<uint32_t>{5});
  EXPECT_EQ(log.Count("piece 5 complete"), 1);
  EXPECT_EQ(t->held_count(), 6u);
  EXPECT_TRUE(ReadFile(P("file.bin.qvs")) == content);
}

// Blocks that arrive last first are written out of order: their pieces are
// checked by reading them back, and a damaged one fails.
TEST_F(Pieces, PiecesWhoseBlocksCameOutOfOrderAreReadBackToBeChecked) {
  LogCapture log;
  const std::string content = Bytes(5 * kPiece + 12345, 5);
  TorrentFile* t = Downloading(content);
  ScriptedPeer* a = Peer(t, content, 0xA1);
  a->reverse = true;
  a->corrupt_piece = 2;

  ASSERT_TRUE(Download(t, {a}));
  EXPECT_EQ(t->error_code(), 0) << t->error_text();
  EXPECT_EQ(log.Count("*** PIECE 2 FAILED HASH CHECK"), 1);
  EXPECT_EQ(a->bad_pieces, std::vector<uint32_t>{2});
  EXPECT_EQ(t->held_count(), 6u);
  EXPECT_TRUE(ReadFile(P("file.bin.qvs")) == content);
}

TEST_F(Pieces, WithOneConnectionPiecesStartInIndexOrderAndADuplicateBlockCountsOnce) {
  const std::string content = Bytes(5 * kPiece + 12345, 3);
  TorrentFile* t = Downloading(content);
  ScriptedPeer* a = Peer(t, content, 0xA1);
  a->max_requests = 3;  // a few blocks at a time, so many picks decide the order
  a->duplicate_next = true;

  ASSERT_TRUE(Download(t, {a}));
  EXPECT_EQ(t->error_code(), 0) << t->error_text();
  EXPECT_EQ(a->started_pieces, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(a->duplicates_refused, 1u);
  EXPECT_EQ(t->bytes_received(), content.size());
  EXPECT_EQ(ReadFile(P("file.bin.qvs")), content);
}

// Block geometry of a new piece by the connection's multiplier, and the rule
// that a piece started by one multiplier is never continued by another.
TEST_F(Pieces, BlockSizesFollowTheMultiplierAndPiecesStayWithTheirMultiplier) {
  const std::string content = Bytes(2 * 131072 + 20000, 4);  // pieces of 128 KiB, last 20000
  FakeEntry entry = MakeEntry(content, 131072);
  TorrentFile* t = Make(entry);
  Start(t);
  ASSERT_TRUE(RunUntil([&] { return t->state() == TorrentFile::kDownload; }));
  // Two sources: the picker is not bound to index order.
  Peer(t, content, 0xA1);
  Peer(t, content, 0xB2);
  std::vector<uint8_t> all(1, 0x07);
  std::vector<uint8_t> whole_pieces(1, 0x03);
  std::vector<uint8_t> last_piece(1, 0x04);

  NetworkLock lock;
  BlockRequest r[16];
  int64_t last_new = 0;
  // Multiplier 2: blocks of 64 KiB; one request only, so the piece stays open.
  ASSERT_EQ(t->PickBlocks(whole_pieces.data(), 1, r, 1 << 20, 1, 3, -1, &last_new, false, 2), 1);
  const uint64_t first = r[0].piece;
  EXPECT_EQ(r[0].length, 65536u);
  // Multiplier 1 starts pieces of its own and never takes the open one.
  int64_t last_new_b = 0;
  int n = t->PickBlocks(all.data(), 1, r, 1 << 20, 16, 3, -1, &last_new_b, false, 1);
  ASSERT_GT(n, 0);
  for (int i = 0; i < n; i++) EXPECT_NE(r[i].piece, first);
  // The short last piece is one block of its own size, whatever the multiplier.
  DownloadingPiece* last = t->GetDownloadingPiece(2);
  if (!last) {
    ASSERT_GT(t->PickBlocks(last_piece.data(), 1, r, 1 << 20, 16, 3, -1, &last_new, false, 4), 0);
    last = t->GetDownloadingPiece(2);
  }
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->block_count, 1u);
  EXPECT_EQ(last->BlockLength(0), 20000u);
}

// A request that is given up returns its block to the picker; giving up the
// last one of a piece with nothing received makes the piece untouched again.
TEST_F(Pieces, ReleasedRequestsGoBackAndAnAbandonedBlockMayStillArrive) {
  const std::string content = Bytes(2 * kPiece, 5);
  TorrentFile* t = Downloading(content);
  ScriptedPeer* a = Peer(t, content, 0xA1);
  std::vector<uint8_t> all(1, 0x03);
  NetworkLock lock;
  BlockRequest r[4];
  int64_t last_new = 0;
  ASSERT_EQ(t->PickBlocks(all.data(), 1, r, 1 << 20, 2, 3, -1, &last_new, false, 1), 2);
  ASSERT_EQ(r[0].piece, r[1].piece);
  const uint64_t piece = r[0].piece;
  EXPECT_FALSE(t->IsRequestable(piece));  // every block handed out

  // Given up (abandoned): the piece is requestable again but keeps its record.
  EXPECT_FALSE(t->ReleaseBlockRequest(r[0], true, false));
  EXPECT_TRUE(t->IsRequestable(piece));
  ASSERT_NE(t->GetDownloadingPiece(piece), nullptr);
  // The abandoned block arrives anyway and is taken.
  auto* data = static_cast<uint8_t*>(SyncMemoryPool::Instance().GetRecvPool().Alloc(r[0].length));
  memcpy(data, content.data() + piece * kPiece, r[0].length);
  EXPECT_TRUE(t->OnBlockReceived(r[0], data, a));
  // Its twin is released: the piece keeps its record, a block being received.
  EXPECT_FALSE(t->ReleaseBlockRequest(r[1], false, false));
  EXPECT_NE(t->GetDownloadingPiece(piece), nullptr);
  // Releasing a block already received is tolerated when asked to be.
  EXPECT_FALSE(t->ReleaseBlockRequest(r[0], false, true));
  // Nothing received: the last release drops the record.
  BlockRequest other[2];
  ASSERT_EQ(t->PickBlocks(all.data(), 1, other, 1 << 20, 2, 3, -1, &last_new, false, 1), 2);
  uint64_t fresh = other[0].piece == piece ? other[1].piece : other[0].piece;
  for (const BlockRequest& x : other) {
    if (x.piece != fresh) continue;
    EXPECT_TRUE(t->ReleaseBlockRequest(x, false, false));
  }
  EXPECT_EQ(t->GetDownloadingPiece(fresh), nullptr);
  EXPECT_TRUE(t->IsUntouched(fresh));
}

// Each bad-piece report has the transfer read and hash a whole piece: a
// piece is checked once at a time, a connection has at most two checks in
// flight, and the rest of 1,000 reports are dropped. A connection that
// leaves with checks in flight frees its share, its checks still complete;
// a good piece stays held, and once checked may be reported again.
TEST_F(Pieces, BadPieceReportsAreCheckedOncePerPieceAndAFewPerConnection) {
  const std::string content = Bytes(5 * kPiece + 12345, 6);
  TorrentFile* t = Downloading(content);
  ScriptedPeer* a = Peer(t, content, 0xA1);
  ASSERT_TRUE(Download(t, {a}));
  ScriptedPeer* b = Peer(t, content, 0xB2);
  ScriptedPeer* c = Peer(t, content, 0xC3);
  {
    NetworkLock lock;
    // Completions run only when the test collects them: what is queued
    // stays in flight meanwhile, and the storage counts the disk jobs.
    const int32_t jobs = t->storage().pending_jobs();
    for (int i = 0; i < 1000; i++) t->VerifyBadPiece(a, static_cast<uint64_t>(i % 6));
    EXPECT_EQ(t->bad_piece_checks_in_flight(), TorrentFile::kMaxBadPieceChecksPerConnection);
    t->VerifyBadPiece(b, 1);  // piece 1 is being checked
    t->VerifyBadPiece(b, 2);
    EXPECT_EQ(t->bad_piece_checks_in_flight(), 3u);
    EXPECT_EQ(t->storage().pending_jobs(), jobs + 3);
    a->disconnect("gone");
    t->VerifyBadPiece(c, 0);  // still being checked for a
    t->VerifyBadPiece(c, 3);
    t->VerifyBadPiece(c, 4);
    t->VerifyBadPiece(c, 5);  // c has two in flight
    EXPECT_EQ(t->bad_piece_checks_in_flight(), 5u);
    EXPECT_EQ(t->storage().pending_jobs(), jobs + 5);
  }
  ASSERT_TRUE(RunUntil([&] { return t->bad_piece_checks_in_flight() == 0; }));
  EXPECT_EQ(t->error_code(), 0) << t->error_text();
  EXPECT_EQ(t->held_count(), 6u);
  NetworkLock lock;
  t->VerifyBadPiece(b, 1);
  EXPECT_EQ(t->bad_piece_checks_in_flight(), 1u);
}

}  // namespace
