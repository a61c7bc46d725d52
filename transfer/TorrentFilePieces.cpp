// The transfer's piece bookkeeping (see TorrentFile.h): which pieces are
// held, requestable and untouched, the records of pieces in progress, what a
// received block becomes (a write job, then a hash job over its piece once
// every block is written), the full recheck of a file, and pieces that a
// peer reports bad. A piece counts as held only after its SHA-1 matched.
#include <algorithm>
#include <cstring>

#include "foundation/Clock.h"
#include "foundation/MemoryPool.h"
#include "foundation/RefusalLog.h"
#include "net/network.h"
#include "transfer/MultiHash.h"
#include "transfer/TorrentEntry.h"
#include "transfer/TorrentFile.h"
#include "transfer/TorrentJobs.h"
#include "transfer/TorrentSession.h"
#include "transfer/diskio.h"

namespace {

bool same_id(const PeerConnection* c, const std::vector<uint8_t>& id) {
  return c->peer_id_length == id.size() && memcmp(c->peer_id, id.data(), id.size()) == 0;
}

// A block buffer that is null is skipped, so OnWriteDone and AbandonJob can pass whatever the job
// still holds.
void free_block(uint8_t* buffer) {
  if (buffer) SyncMemoryPool::Instance().GetRecvPool().Free(buffer);
}

// VerifyBadPiece drops reports through these two logs: the first when the same piece is already
// being checked, the second when the reporting connection has reached
// kMaxBadPieceChecksPerConnection checks in flight.
RefusalLog g_bad_piece_busy("Transfers: a bad-piece report dropped, that piece is being checked already");
RefusalLog g_bad_piece_many("Transfers: a bad-piece report dropped, its connection has too many checks in flight");

}  // namespace

// Returns 3 when the rate exceeds 512 and a sixteenth of the total, else 1 when it exceeds 4096
// and a sixty-fourth, else 0. For a total of 160000, a rate of 12000 beats 10000 and gives 3. A
// rate of 5000 fails that test but beats 4096 and 2500, so it gives 1.
int TorrentFile::SpeedClass(int64_t rate, int64_t total) {
  if (rate > 512 && rate > total / 16) return 3;
  if (rate > 4096 && rate > total / 64) return 1;
  return 0;
}

uint64_t TorrentFile::PieceSize(uint64_t piece) const {
  // Every piece has piece_length_ bytes except the last, which holds the remainder. A 10-byte file
  // in 4-byte pieces has 3 pieces, and piece 2 is 10 - 8 = 2 bytes.
  if (piece + 1 == piece_count_) return storage_->length() - piece * piece_length_;
  return piece_length_;
}

// ---------------------------------------------------------------------------
// Bitfields

void TorrentFile::ResetPieceBitfields() {
  // Records of the old layout cannot describe the new one.
  for (const InProgress& d : downloading_) delete d.record;
  downloading_.clear();
  suppliers_.clear();
  // Bitfields are rounded up to whole 32-bit words: 33 pieces give (33 + 31) / 32 * 4 = 8 bytes,
  // and the unused bits stay zero.
  const size_t bytes = static_cast<size_t>((piece_count_ + 31) / 32 * 4);
  held_.assign(bytes, 0);
  requestable_.assign(bytes, 0);
  untouched_.assign(bytes, 0);
  state_words_.assign(static_cast<size_t>(piece_count_), kNewPieceWord);
  // Every piece starts requestable and untouched, none is held, and each state word is
  // kNewPieceWord.
  for (uint64_t i = 0; i < piece_count_; i++) {
    SetBit(requestable_, i, true);
    SetBit(untouched_, i, true);
  }
  held_count_ = 0;
}

void TorrentFile::MarkPieceHave(uint64_t piece) {
  if (piece >= piece_count_) {
    qv_assert(piece < piece_count_);
    return;
  }
  // A piece already held is skipped, so a second call adds nothing to held_count_ or
  // bytes_present_.
  if (GetBit(held_, piece)) return;
  SetBit(held_, piece, true);
  SetBit(requestable_, piece, false);
  SetBit(untouched_, piece, false);
  held_count_++;
  // bytes_present_ grows by the piece's real size, so the short last piece adds only its
  // remainder.
  bytes_present_ += PieceSize(piece);
  qv_assert(bytes_present_ <= storage_->length());
}

void TorrentFile::MarkPiecesFromEntry() {
  // A downloaded entry marks every piece held without reading its bitfield.
  if (entry_->IsDownloaded()) {
    for (uint64_t i = 0; i < piece_count_; i++) MarkPieceHave(i);
    return;
  }
  size_t length = 0;
  const uint8_t* bits = entry_->GetHaveBitfield(&length);
  if (!bits) return;
  // Bit i sits in byte i/8 at position i%8, least significant bit first. If the bitfield is
  // shorter than the piece count, the later pieces stay unmarked.
  for (uint64_t i = 0; i < piece_count_ && i / 8 < length; i++)
    if ((bits[i / 8] >> (i % 8)) & 1) MarkPieceHave(i);
}

void TorrentFile::DropDownloadingPieces() {
  for (const InProgress& d : downloading_) {
    DownloadingPiece* record = d.record;
    // Only received blocks were counted into bytes_present_, so only those are taken back out.
    for (uint64_t b = 0; b < record->block_count; b++)
      if (record->blocks[b] & DownloadingPiece::kReceived) bytes_present_ -= record->BlockLength(b);
    SetBit(untouched_, record->piece, true);
    // A piece already held stays unrequestable; every other piece of a dropped record becomes
    // requestable and untouched again.
    if (!GetBit(held_, record->piece)) SetBit(requestable_, record->piece, true);
    // Setting kNoRecordBit lets GetDownloadingPiece answer null without searching downloading_.
    state_words_[record->piece] |= kNoRecordBit;
    suppliers_.erase(record->piece);
    delete record;
  }
  downloading_.clear();
}

void TorrentFile::ClearPieceBit(uint64_t piece) {
  // Callers may clear only a bit that is set, and SetPieceRequestable may set only one that is
  // clear. Both raise kPiecesChanged.
  qv_assert(GetBit(requestable_, piece));
  SetBit(requestable_, piece, false);
  SetFlag(kPiecesChanged, true);
}

void TorrentFile::SetPieceRequestable(uint64_t piece) {
  qv_assert(!GetBit(requestable_, piece));
  SetBit(requestable_, piece, true);
  SetFlag(kPiecesChanged, true);
}

// ---------------------------------------------------------------------------
// Availability

void TorrentFile::SetAvailability(uint64_t piece, int64_t value) {
  // Negative counts are clamped to 0, and counts above kMaxAvailability are clamped to the
  // maximum.
  if (value < 0) {
    qv_assert(value >= 0);
    value = 0;
  }
  if (value > kMaxAvailability) value = kMaxAvailability;
  uint16_t& word = state_words_[piece];
  // The count is stored shifted left by one, in the bits read back as (word >> 1) & 0x7FF. The
  // mask 0xF001 keeps bit 0 and the top four bits as they were.
  word = static_cast<uint16_t>((word & 0xF001) | (value << 1));
}

void TorrentFile::UpdateAvailabilityFromBitfield(const uint8_t* bits, size_t bytes, int delta) {
  qv_assert(HasFlag(kHasMetadata));
  if (!bits) return;
  // Adds delta to the count of each piece whose bit is set, using the same i/8, i%8 layout as the
  // entry bitfield. A negative delta that would go below zero is clamped to 0 by SetAvailability.
  for (uint64_t i = 0; i < piece_count_ && i / 8 < bytes; i++) {
    if (!((bits[i / 8] >> (i % 8)) & 1)) continue;
    SetAvailability(i, ((state_words_[i] >> 1) & 0x7FF) + delta);
  }
}

void TorrentFile::OnPeerHave(uint64_t piece) {
  qv_assert(HasFlag(kHasMetadata));
  if (piece >= piece_count_) {
    qv_assert(piece < piece_count_);
    return;
  }
  // Reads the count and adds one; at kMaxAvailability the count stays at the maximum.
  int64_t value = ((state_words_[piece] >> 1) & 0x7FF) + 1;
  SetAvailability(piece, value);
  qv_assert(((state_words_[piece] >> 1) & 0x7FF) != 0);
}

// ---------------------------------------------------------------------------
// Records of pieces in progress

DownloadingPiece* TorrentFile::GetDownloadingPiece(uint64_t piece) const {
  if (piece >= piece_count_) {
    qv_assert(piece < piece_count_);
    return nullptr;
  }
  // When kNoRecordBit is set the piece has no record. Otherwise downloading_ is searched linearly
  // by piece.
  if (state_words_[piece] & kNoRecordBit) return nullptr;
  for (const InProgress& d : downloading_)
    if (d.piece == piece) return d.record;
  return nullptr;
}

void TorrentFile::FreeRecord(DownloadingPiece* record) {
  // The record is found by pointer, not by piece number.
  auto it =
      std::find_if(downloading_.begin(), downloading_.end(), [&](const InProgress& d) { return d.record == record; });
  qv_assert(it != downloading_.end());
  // The record is removed by moving the last entry into its slot, so downloading_ keeps no order.
  if (it != downloading_.end()) {
    *it = downloading_.back();
    downloading_.pop_back();
  }
  // The piece is flagged as having no record before the record is deleted, so later lookups skip
  // the search.
  state_words_[record->piece] |= kNoRecordBit;
  delete record;
}

void TorrentFile::AddSupplier(uint64_t piece, const PeerConnection* c) {
  // The first call for a piece creates its empty list. A peer id already listed is not added
  // twice, and at most 20 bytes of an id are kept.
  std::vector<std::vector<uint8_t>>& list = suppliers_[piece];
  for (const std::vector<uint8_t>& id : list)
    if (same_id(c, id)) return;
  list.emplace_back(c->peer_id, c->peer_id + std::min<uint32_t>(c->peer_id_length, 20));
}

int64_t TorrentFile::GetPieceRequestTime(uint64_t piece) const {
  // Returns the earliest deadline still in the future among this piece's requests held by
  // handshaken connections, or -1 when there is none; requests past their deadline are ignored.
  const int64_t now = seconds_clock();
  int64_t earliest = -1;
  for (const PeerConnection* c : peers_) {
    if (!c->handshake_completed) continue;
    for (const BlockRequest& r : c->outstanding_requests) {
      if (r.piece != piece || r.deadline <= now) continue;
      if (earliest < 0 || r.deadline < earliest) earliest = r.deadline;
    }
  }
  return earliest;
}

bool TorrentFile::UnrequestBlock(DownloadingPiece* record, uint64_t block) {
  // The caller must hold the network lock and pass a block that is requested but not received.
  qv_assert(network_lock_held());
  uint8_t& st = record->blocks[block];
  qv_assert(!(st & DownloadingPiece::kReceived) && (st & DownloadingPiece::kRequested));
  st &= static_cast<uint8_t>(~DownloadingPiece::kRequested);
  const bool had_none = record->unrequested == 0;
  record->unrequested++;
  // When the first block becomes unrequested again, the piece turns requestable so the block can
  // be asked for elsewhere.
  if (had_none && !GetBit(requestable_, record->piece)) SetPieceRequestable(record->piece);
  // Once no block is requested or received, the record holds nothing. It is freed and the piece is
  // untouched again; a true return tells the caller the record pointer is dead.
  if (record->unrequested == record->block_count && record->unreceived == record->block_count) {
    qv_assert(!GetBit(untouched_, record->piece));
    SetBit(untouched_, record->piece, true);
    FreeRecord(record);
    return true;
  }
  qv_assert(GetBit(requestable_, record->piece) || !GetBit(untouched_, record->piece));
  return false;
}

bool TorrentFile::ReleaseBlockRequest(const BlockRequest& r, bool abandoned, bool tolerate_missing) {
  DownloadingPiece* record = nullptr;
  // Out-of-range pieces and pieces without a record fall through to the null check below.
  if (r.piece < piece_count_ && !(state_words_[r.piece] & kNoRecordBit)) {
    for (const InProgress& d : downloading_)
      if (d.piece == r.piece) record = d.record;
  }
  if (!record) {
    // With tolerate_missing, a missing record or an already received block is not asserted on; the
    // call just returns false.
    if (!tolerate_missing) qv_assert(record != nullptr);
    return false;
  }
  // The request must name an existing block and carry exactly that block's length.
  if (r.block >= record->block_count || r.length != record->BlockLength(r.block)) {
    qv_assert(r.block < record->block_count && r.length == record->BlockLength(r.block));
    return false;
  }
  uint8_t& st = record->blocks[r.block];
  if (st & DownloadingPiece::kReceived) {
    if (!tolerate_missing) qv_assert(!(st & DownloadingPiece::kReceived));
    return false;
  }
  if (!(st & DownloadingPiece::kRequested)) {
    qv_assert(st & DownloadingPiece::kRequested);
    return false;
  }
  // The record's deadline becomes the earliest live request deadline left for the piece, or -1 if
  // none is left.
  record->deadline = GetPieceRequestTime(r.piece);
  // An abandoned block may still be delivered later; OnBlockReceived then accepts it even though
  // it is no longer requested.
  if (abandoned) st |= DownloadingPiece::kAbandoned;
  // True means UnrequestBlock freed the record, so it must not be touched after this.
  if (UnrequestBlock(record, r.block)) return true;
  // When every block still missing is unrequested, speed_class is set to 3.
  if (record->unrequested == record->unreceived) record->speed_class = 3;
  return false;
}

void TorrentFile::ResetPiece(DownloadingPiece* record) {
  const uint64_t piece = record->piece;
  // A fresh running hash drops the bytes fed in by the failed attempt.
  record->stream = std::make_shared<PieceStreamHash>();
  // Every block had been received before the piece was hashed, so the whole piece size leaves
  // bytes_present_.
  bytes_present_ -= record->size;
  // SetPieceRequestable asserts that the bit is clear. That holds here because OnWriteDone cleared
  // it when the last block was written.
  SetPieceRequestable(piece);
  record->unwritten = record->block_count;
  record->unreceived = record->block_count;
  record->unrequested = 0;
  for (uint64_t b = 0; b < record->block_count; b++) {
    BlockRequest r;
    r.piece = piece;
    r.block = b;
    r.offset = b * record->block_size;
    r.length = record->BlockLength(b);
    // A request still out with some connection keeps its block requested,
    // so the answer is not asked for twice.
    bool still_asked = false;
    for (const PeerConnection* c : peers_)
      if (c->HasBlockRequest(r)) still_asked = true;
    record->blocks[b] = still_asked ? DownloadingPiece::kRequested : 0;
    if (!still_asked) record->unrequested++;
  }
  // If every block is still out with some connection, nothing is left to ask for, so the piece
  // stops being requestable.
  if (record->unrequested == 0) SetBit(requestable_, piece, false);
  // The old suppliers are forgotten, so a later failure reports only the peers of the new attempt.
  suppliers_.erase(piece);
}

// ---------------------------------------------------------------------------
// Received blocks and their writes

bool TorrentFile::OnBlockReceived(const BlockRequest& r, uint8_t* data, PeerConnection* connection) {
  // On each false return the buffer is neither stored nor freed here. On true it goes to the write
  // job, and it is freed in OnWriteDone or AbandonJob.
  DownloadingPiece* record = r.piece < piece_count_ ? GetDownloadingPiece(r.piece) : nullptr;
  if (!record) {
    qv_assert(record != nullptr);
    return false;
  }
  if (r.block >= record->block_count) {
    qv_assert(r.block < record->block_count);
    return false;
  }
  uint8_t& st = record->blocks[r.block];
  // Two connections may deliver a block that was given up: the first copy counts.
  if (st & DownloadingPiece::kReceived) return false;
  const uint64_t length = record->BlockLength(r.block);
  // The request may be longer than the block but not shorter, and it must start at the block's
  // offset. Nothing is accepted once every block is written and the piece waits for its hash.
  if (r.length < length || r.offset != r.block * record->block_size || record->unwritten == 0) {
    qv_assert(r.length >= length && r.offset == r.block * record->block_size);
    return false;
  }
  if (state_.load() != kDownload) {
    qv_assert(state_.load() == kDownload);
    return false;
  }
  if (!(st & DownloadingPiece::kRequested)) {
    // Only a block that was given up may arrive unasked.
    if (!(st & DownloadingPiece::kAbandoned)) {
      qv_assert(st & DownloadingPiece::kRequested);
      return false;
    }
    // The unasked block now counts as requested. If it was the last unrequested block, the piece
    // stops being requestable.
    st |= DownloadingPiece::kRequested;
    record->unrequested--;
    if (record->unrequested == 0 && GetBit(requestable_, r.piece)) ClearPieceBit(r.piece);
  }
  st |= DownloadingPiece::kReceived;
  if (connection) AddSupplier(r.piece, connection);
  bytes_present_ += length;
  qv_assert(bytes_present_ <= storage_->length());
  // bytes_present_ falls back when a write fails, while bytes_received_ is only ever added to
  // here.
  bytes_received_ += length;
  record->unreceived--;

  TorrentJob* job = TorrentJob::Queue(TorrentJob::kWrite, storage_.get(), WriteDone, this);
  // The file offset is the piece start plus the block offset. Piece 3 of 262144 bytes with block 2
  // of 16384 gives 786432 + 32768 = 819200.
  job->offset = r.piece * piece_length_ + r.offset;
  job->length = length;
  job->buffer = data;
  job->piece = r.piece;
  // words carry the piece and block number back to OnWriteDone.
  job->words[0] = r.piece;
  job->words[1] = r.block;
  job->abandon = AbandonJob;
  // The piece is hashed from the bytes its write jobs write, as long as they
  // come in order, so that it needs no second disk job to be checked.
  job->stream = record->stream;
  // in_piece is the block's offset within the piece; the write job compares it with the stream's
  // next expected byte.
  job->in_piece = r.offset;
  disk_writes_++;
  DiskIO::AddJob(job);
  // Once every byte of the file is present, the disk queue is woken.
  if (bytes_present_ == storage_->length()) DiskIO::Wake();
  return true;
}

void TorrentFile::WriteDone(TorrentJob* job) { static_cast<TorrentFile*>(job->user)->OnWriteDone(job); }

void TorrentFile::OnWriteDone(TorrentJob* job) {
  uint8_t* buffer = job->buffer;
  // The job stops pointing at the block, and every path below frees the block exactly once.
  job->buffer = nullptr;
  // A removed transfer only frees the block and checks whether it may now be deleted.
  if (HasFlag(kRemoved)) {
    free_block(buffer);
    CheckCanDelete();
    return;
  }
  disk_writes_--;
  const uint64_t piece = job->words[0];
  const uint64_t block = job->words[1];
  DownloadingPiece* record = piece < piece_count_ ? GetDownloadingPiece(piece) : nullptr;
  if (!record || block >= record->block_count) {
    qv_assert(record != nullptr);
    free_block(buffer);
    return;
  }
  uint8_t& st = record->blocks[block];
  // A failed write undoes the receipt. The bytes leave bytes_present_, the block is unreceived
  // again, and each connection still holding a request for it drops that request and loses the
  // abandoned flag.
  if (job->result != 0) {
    bytes_present_ -= record->BlockLength(block);
    qv_assert(st & DownloadingPiece::kReceived);
    st &= static_cast<uint8_t>(~DownloadingPiece::kReceived);
    record->unreceived++;
    BlockRequest r;
    r.piece = piece;
    r.block = block;
    r.offset = block * record->block_size;
    r.length = record->BlockLength(block);
    for (PeerConnection* c : peers_) {
      if (!c->HasBlockRequest(r)) continue;
      c->DropBlockRequest(r);
      st &= static_cast<uint8_t>(~DownloadingPiece::kAbandoned);
    }
    const int error = job->result;
    // UnrequestBlock may free the record, so nothing after it touches record or st.
    UnrequestBlock(record, block);
    SetError(error, "WriteToDisk");
  } else {
    st |= DownloadingPiece::kWritten;
    record->unwritten--;
    // Writing the last block ends the piece: it stops being requestable and is checked.
    if (record->unwritten == 0) {
      SetBit(requestable_, piece, false);
      qv_assert(!GetBit(held_, piece) && !GetBit(untouched_, piece));
      // While the session stops the piece stays unverified.
      if (!TorrentSession::Instance()->IsShuttingDown()) {
        const std::shared_ptr<PieceStreamHash> stream = record->stream;
        // If every byte of the piece went through the running hash in order, next equals the piece
        // size and the digest is ready. Otherwise a kHashOne job reads the piece back from disk.
        if (stream && stream->in_order && stream->next == record->size) {
          // The block is freed here because this path returns before the free at the end.
          free_block(buffer);
          OnPieceHashed(piece, stream->sha.finish(), 0);
          return;
        }
        QueueHash(piece, TorrentJob::kHashOne, PieceHashDone);
      }
    }
  }
  free_block(buffer);
}

void TorrentFile::AbandonJob(TorrentJob* job) {
  // Only write jobs carry a received block to free; the pointer is cleared either way.
  if (job->kind == TorrentJob::kWrite) free_block(job->buffer);
  job->buffer = nullptr;
  if (TorrentFile* t = static_cast<TorrentFile*>(job->user)) t->CheckCanDelete();
}

// ---------------------------------------------------------------------------
// Hashes of completed pieces

void TorrentFile::QueueHash(uint64_t piece, uint32_t kind, void (*completion)(TorrentJob*)) {
  TorrentJob* job = TorrentJob::Queue(kind, storage_.get(), completion, this);
  // The job spans the whole piece from its start, and words[0] carries the piece number to the
  // completion.
  job->offset = piece * piece_length_;
  job->length = PieceSize(piece);
  job->piece = piece;
  job->words[0] = piece;
  job->hash = std::make_unique<MultiHash>(true);
  job->abandon = AbandonJob;
  DiskIO::AddJob(job);
}

void TorrentFile::PieceHashDone(TorrentJob* job) {
  // The digest is null when the job failed or had no hash, and OnPieceHashed treats both as an
  // error.
  const uint8_t* digest = job->result == 0 && job->hash ? job->hash->whole()->finish() : nullptr;
  static_cast<TorrentFile*>(job->user)->OnPieceHashed(job->words[0], digest, job->result);
}

void TorrentFile::OnPieceHashed(uint64_t piece, const uint8_t* digest, int error) {
  if (HasFlag(kRemoved)) {
    CheckCanDelete();
    return;
  }
  DownloadingPiece* record = piece < piece_count_ ? GetDownloadingPiece(piece) : nullptr;
  if (!record) {
    qv_assert(record != nullptr);
    return;
  }
  // A piece is hashed only once all its blocks are requested and written. At that point it is
  // neither requestable, untouched nor held.
  qv_assert(record->unrequested == 0 && record->unwritten == 0);
  qv_assert(!GetBit(requestable_, piece) && !GetBit(untouched_, piece) && !GetBit(held_, piece));

  if (error != 0 || !digest) {
    // A failure without an error number is reported as 2. Either way the piece is reset to be
    // downloaded again.
    SetError(error != 0 ? error : 2, "Hash");
    ResetPiece(record);
    return;
  }
  // piece_hashes_ holds 20 bytes per piece, so piece n's expected digest starts at byte n*20.
  if (memcmp(digest, &piece_hashes_[piece * 20], 20) != 0) {
    LogInfo("*** PIECE %d FAILED HASH CHECK", piece);
    hash_failures_++;
    bytes_wasted_ += record->size;
    // Only the connections that delivered blocks of the piece hear of it.
    auto found = suppliers_.find(piece);
    if (found != suppliers_.end()) {
      // Both lists are copied, and each connection of the copy is looked up in peers_ again before
      // it is used.
      std::vector<std::vector<uint8_t>> ids = found->second;
      std::vector<PeerConnection*> copy = peers_;
      for (const std::vector<uint8_t>& id : ids) {
        for (PeerConnection* c : copy) {
          if (std::find(peers_.begin(), peers_.end(), c) == peers_.end() || !same_id(c, id)) continue;
          LogDebug("sending bad piece %u to peer [%4X]", static_cast<uint32_t>(piece), c->short_tag);
          c->SendBadPiece(static_cast<uint32_t>(piece));
        }
      }
    }
    ResetPiece(record);
    return;
  }

  // On a match the suppliers and the record go, and the piece becomes held.
  suppliers_.erase(piece);
  last_activity_.store(seconds_clock());
  FreeRecord(record);
  qv_assert(!GetBit(held_, piece));
  SetBit(held_, piece, true);
  held_count_++;
  LogDebug("piece %d complete", piece);
  // Connections are walked over a copy. CheckStillUseful is called only on those still in peers_.
  std::vector<PeerConnection*> copy = peers_;
  for (PeerConnection* c : copy)
    if (c->handshake_completed) c->SendHave(static_cast<uint32_t>(piece));

  // When every piece is held and metadata is present, three things follow in order. Upload-only
  // goes to the connections that have an upload_only_id, the storage is queued to close, and
  // post-download work begins.
  const bool all = held_count_ == piece_count_ && HasFlag(kHasMetadata);
  if (all) {
    for (PeerConnection* c : copy)
      if (c->handshake_completed && c->upload_only_id != 0) c->SendUploadOnly(true);
  }
  for (PeerConnection* c : copy)
    if (std::find(peers_.begin(), peers_.end(), c) != peers_.end() && c->handshake_completed) c->CheckStillUseful();
  if (all) {
    LogDebug("all pieces completed, making close handles job");
    storage_->QueueClose();
  }
  // The percentage rounds down: 37 of 200 pieces give 3700 / 200 = 18. Placeholder progress is
  // queued only when this value changes.
  const uint32_t percent = static_cast<uint32_t>(held_count_ * 100 / piece_count_);
  if (percent != percent_complete_) {
    percent_complete_ = percent;
    if (!HasFlag(kRemoved)) QueuePlaceholderProgress();
  }
  if (all) BeginPostDownload();
}

// ---------------------------------------------------------------------------
// Full recheck

void TorrentFile::ForgetHeldPieces() {
  // Only held state is cleared. Records in downloading_ are left as they are, while every piece
  // becomes requestable and untouched again.
  std::fill(held_.begin(), held_.end(), 0);
  for (uint64_t i = 0; i < piece_count_; i++) {
    SetBit(requestable_, i, true);
    SetBit(untouched_, i, true);
  }
  held_count_ = 0;
  bytes_present_ = 0;
}

void TorrentFile::StartFullRecheck() {
  // The cursor is reset before held pieces are forgotten and the first hash is queued.
  recheck_cursor_ = 0;
  ForgetHeldPieces();
  RecheckNextPieces();
}

void TorrentFile::RecheckNextPieces() {
  // The number of hashes in flight covers about 4 MiB of pieces, kept between 2 and 32. Pieces of
  // 262144 bytes give 16 and 1 MiB pieces give 4; pieces over 2 MiB, or a zero piece length, give
  // 2, and 16384-byte pieces give 32.
  uint64_t window = piece_length_ ? 4194304 / piece_length_ : 2;
  window = std::clamp<uint64_t>(window, 2, 32);
  while (recheck_in_flight_ < window && recheck_cursor_ < piece_count_) {
    QueueHash(recheck_cursor_, TorrentJob::kHash, RecheckHashDone);
    recheck_in_flight_++;
    // Piece 0 is hashed alone before the window fills.
    if (recheck_cursor_++ == 0) break;
  }
  // Once every piece has been queued and every hash has come back, one close job ends the recheck.
  if (recheck_cursor_ >= piece_count_ && recheck_in_flight_ == 0) {
    TorrentJob* job = TorrentJob::Queue(TorrentJob::kClose, storage_.get(), RecheckCloseDone, this);
    job->abandon = AbandonJob;
    DiskIO::AddJob(job);
  }
}

void TorrentFile::RecheckHashDone(TorrentJob* job) {
  const uint8_t* digest = job->result == 0 && job->hash ? job->hash->whole()->finish() : nullptr;
  static_cast<TorrentFile*>(job->user)->OnRecheckHashed(job->words[0], digest, job->result);
}

void TorrentFile::OnRecheckHashed(uint64_t piece, const uint8_t* digest, int error) {
  // Each finished hash frees a slot in the window, even when its result is then ignored.
  if (recheck_in_flight_ > 0) recheck_in_flight_--;
  if (HasFlag(kRemoved)) {
    CheckCanDelete();
    return;
  }
  // An error ended the recheck; what is still in flight finishes unheard.
  if (error_code_.load() != 0) return;
  // Any error other than 2 sets the transfer error and ends the recheck.
  if (error != 0 && error != 2) {
    SetError(error, "Check");
    return;
  }
  // A piece counts only when its hash came back without error and matches the expected digest.
  if (error == 0 && digest && piece < piece_count_ && !GetBit(held_, piece) &&
      memcmp(digest, &piece_hashes_[piece * 20], 20) == 0)
    MarkPieceHave(piece);
  // The file went (or the storage was closed): the pieces found so far stand.
  if (error == 2) recheck_cursor_ = piece_count_;
  last_activity_.store(seconds_clock());
  RecheckNextPieces();
}

void TorrentFile::RecheckCloseDone(TorrentJob* job) {
  // The order is fixed: the recheck is reported complete, then the close is handled, and the
  // transfer begins only if it was not removed meanwhile.
  TorrentFile* t = static_cast<TorrentFile*>(job->user);
  t->OnRecheckCompleted();
  t->OnCloseHandlesCompleted(job);
  if (!t->HasFlag(kRemoved)) t->BeginTransfer();
}

// ---------------------------------------------------------------------------
// Pieces reported bad by a peer

void TorrentFile::VerifyBadPiece(PeerConnection* connection, uint64_t piece) {
  // The index comes from the peer.
  if (!HasFlag(kHasMetadata) || piece >= piece_count_) {
    LogShort("badPiece request for missing piece %u", static_cast<uint32_t>(piece));
    return;
  }
  // Only one check per piece runs at a time, so a second report for it is dropped.
  if (bad_piece_checks_.count(piece)) {
    g_bad_piece_busy.Refuse();
    return;
  }
  size_t mine = 0;
  // This connection's checks in flight are counted by scanning every entry.
  for (const auto& [checked, reporter] : bad_piece_checks_) mine += reporter == connection;
  if (mine >= kMaxBadPieceChecksPerConnection) {
    g_bad_piece_many.Refuse();
    return;
  }
  // The connection stays recorded against the piece until OnBadPieceHashed erases it.
  bad_piece_checks_[piece] = connection;
  LogDebug("piece %u reported bad, checking it", static_cast<uint32_t>(piece));
  QueueHash(piece, TorrentJob::kHash, BadPieceHashDone);
}

void TorrentFile::BadPieceHashDone(TorrentJob* job) {
  const uint8_t* digest = job->result == 0 && job->hash ? job->hash->whole()->finish() : nullptr;
  static_cast<TorrentFile*>(job->user)->OnBadPieceHashed(job->words[0], digest, job->result);
}

void TorrentFile::OnBadPieceHashed(uint64_t piece, const uint8_t* digest, int error) {
  // The entry is erased first, on every path, so the piece can be reported again and the
  // connection's count drops.
  bad_piece_checks_.erase(piece);
  if (HasFlag(kRemoved)) {
    CheckCanDelete();
    return;
  }
  if (error != 0) {
    SetError(error, "Verify bad piece hash");
    return;
  }
  // A matching digest, or a hash without a digest, ends the check with nothing done.
  if (piece >= piece_count_ || !digest || memcmp(digest, &piece_hashes_[piece * 20], 20) == 0) return;
  // For a kTypeRecheck transfer the entry is queued as changed. Otherwise a held piece resets the
  // entry, and a piece not held is only logged.
  if (download_type_.load() == kTypeRecheck) {
    // The own file is served in place: it must be looked at again.
    SetError(2, "Bad piece hash");
    QueueEntryChanged(true);
  } else if (GetBit(held_, piece)) {
    SetError(2, "Bad piece hash");
    QueueEntryReset();
  } else {
    LogShort("badPiece request for missing piece %u", static_cast<uint32_t>(piece));
  }
}
