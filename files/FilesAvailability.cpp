// The per-peer availability table (see FilesAvailability.h).
#include "files/FilesAvailability.h"

#include <bit>
#include <cstring>

#include "files/SyncFileEntry.h"
#include "foundation/ByteUtil.h"

namespace {

constexpr int32_t kRowGrowth = 128;

// Pieces below `pieces` set in `has` and clear in `lacks`; bytes missing from
// either side count as clear.
uint64_t count_missing(const Vector<uint8_t>& has, const Vector<uint8_t>& lacks, uint64_t pieces) {
  // Whole bytes covering `pieces` bits; the loop also stops at the end of `has`, so a short `has`
  // simply counts fewer pieces.
  uint64_t bytes = (pieces + 7) / 8;
  uint64_t n = 0;
  for (uint64_t i = 0; i < bytes && i < static_cast<uint64_t>(has.size()); i++) {
    uint32_t b = has[static_cast<int64_t>(i)];
    if (i < static_cast<uint64_t>(lacks.size())) b &= ~static_cast<uint32_t>(lacks[static_cast<int64_t>(i)]);
    // The last byte keeps only bits of real pieces: for 10 pieces, bytes is 2 and byte 1 is masked
    // with (1 << 2) - 1 = 3, keeping pieces 8 and 9.
    if (i == bytes - 1 && pieces % 8) b &= (1u << (pieces % 8)) - 1;
    n += static_cast<uint64_t>(std::popcount(b & 0xFFu));
  }
  return n;
}

}  // namespace

EntryPieces EntryPieces::Of(const SyncFileEntry& entry) {
  return EntryPieces{entry.GetAvailabilityIndex(), entry.GetPieceCount(), entry.GetHaveCount(),
                     &entry.GetHaveBitfield()};
}

EntryAvailability* FilesAvailability::MakeRoom(int32_t peer, int32_t entry) {
  // Only -1 is asserted; the next line also turns any other negative index into null, for builds
  // where the assert does nothing.
  qv_assert(peer != -1 && entry != -1);
  if (peer < 0 || entry < 0) return nullptr;
  if (rows_.size() <= static_cast<size_t>(peer)) rows_.resize(static_cast<size_t>(peer) + 1);
  std::vector<EntryAvailability>& row = rows_[static_cast<size_t>(peer)];
  // Growing past the entry by kRowGrowth spares a resize for each following entry index of the
  // same peer.
  if (row.size() <= static_cast<size_t>(entry)) row.resize(static_cast<size_t>(entry) + kRowGrowth);
  return &row[static_cast<size_t>(entry)];
}

const EntryAvailability* FilesAvailability::GetRecord(int32_t peer, int32_t entry) const {
  if (peer < 0 || entry < 0 || static_cast<size_t>(peer) >= rows_.size()) return nullptr;
  const std::vector<EntryAvailability>& row = rows_[static_cast<size_t>(peer)];
  return static_cast<size_t>(entry) < row.size() ? &row[static_cast<size_t>(entry)] : nullptr;
}

void FilesAvailability::SetPeerPieces(int32_t peer, const EntryPieces& entry, int32_t have_count,
                                      const uint8_t* bitfield, size_t bitfield_length) {
  EntryAvailability* r = MakeRoom(peer, entry.index);
  if (!r) return;
  r->have_count = have_count;
  // The old bitfield is dropped before the new count decides whether one is kept at all.
  r->bitfield.clear();
  // No pieces, all pieces or no given bitfield: the count alone says enough, so the storage is
  // released.
  if (!bitfield || bitfield_length == 0 || have_count == 0 || static_cast<uint64_t>(have_count) == entry.pieces) {
    r->bitfield.free();
    return;
  }
  // The peer's bitfield is read only as far as it goes, whatever piece count
  // it claims; what it lacks is zero.
  size_t want = BitfieldBytes(entry.pieces);
  size_t n = bitfield_length < want ? bitfield_length : want;
  uint8_t* out = r->bitfield.append_uninit(static_cast<int64_t>(want));
  if (n) memcpy(out, bitfield, n);
  memset(out + n, 0, want - n);
}

void FilesAvailability::Invalidate(int32_t peer, int32_t entry) {
  // Room is made so that the unknown state is recorded even for an entry the peer never reported.
  if (EntryAvailability* r = MakeRoom(peer, entry)) r->have_count = -1;
}

// Rows are not grown here: an entry beyond a row's end already reads as no record.
void FilesAvailability::ResetEntry(int32_t entry) {
  if (entry < 0) return;
  for (auto& row : rows_) {
    if (static_cast<size_t>(entry) >= row.size()) continue;
    row[static_cast<size_t>(entry)].have_count = 0;
    row[static_cast<size_t>(entry)].bitfield.free();
  }
}

bool FilesAvailability::IsPeerComplete(int32_t peer, const EntryPieces& entry) const {
  qv_assert(peer != -1 && entry.index != -1);
  const EntryAvailability* r = GetRecord(peer, entry.index);
  return r && r->have_count >= 0 && static_cast<uint64_t>(r->have_count) == entry.pieces;
}

uint64_t FilesAvailability::CountPiecesToDownload(int32_t peer, const EntryPieces& entry) const {
  const EntryAvailability* r = GetRecord(peer, entry.index);
  // An unknown state (-1) counts as nothing to fetch; other negative counts are treated as 0
  // below.
  if (!r || r->have_count == -1) return 0;
  uint64_t theirs = static_cast<uint64_t>(r->have_count < 0 ? 0 : r->have_count);
  // A complete peer can supply every piece we lack, whatever our bitfield says.
  if (theirs == entry.pieces) return entry.pieces > entry.have ? entry.pieces - entry.have : 0;
  // With both bitfields present the count is exact: pieces the peer has that we lack.
  if (entry.bitfield && !entry.bitfield->empty() && !r->bitfield.empty())
    return count_missing(r->bitfield, *entry.bitfield, entry.pieces);
  // Without bitfields only the difference of the counts is known.
  return theirs > entry.have ? theirs - entry.have : 0;
}

uint64_t FilesAvailability::CountPiecesToUpload(int32_t peer, const EntryPieces& entry) const {
  const EntryAvailability* r = GetRecord(peer, entry.index);
  // No record means the peer is taken to have nothing, so all our pieces are counted.
  if (!r) return entry.have;
  if (r->have_count == -1) return 0;
  uint64_t theirs = static_cast<uint64_t>(r->have_count < 0 ? 0 : r->have_count);
  if (theirs == entry.pieces) return 0;
  if (entry.bitfield && !entry.bitfield->empty() && !r->bitfield.empty())
    return count_missing(*entry.bitfield, r->bitfield, entry.pieces);
  return entry.have > theirs ? entry.have - theirs : 0;
}

// ---------------------------------------------------------------------------
// Stored form

void FilesAvailability::Serialize(Vector<uint8_t>& out) const {
  uint8_t word[8];
  store_le64(word, rows_.size());
  out.append(word, 8);
  for (const auto& row : rows_) {
    store_le64(word, row.size());
    out.append(word, 8);
    for (const EntryAvailability& r : row) {
      // A have count of -1 is written as 0xFFFFFFFF and comes back as -1 through the signed cast
      // on reading.
      store_le32(word, static_cast<uint32_t>(r.have_count));
      store_le32(word + 4, static_cast<uint32_t>(r.bitfield.size()));
      out.append(word, 8);
      out.append(r.bitfield.begin(), r.bitfield.size());
    }
  }
}

bool FilesAvailability::Deserialize(const uint8_t* bytes, size_t length) {
  // Cleared first so that every early false return leaves the table empty; the rows read are moved
  // in only once the whole block is read.
  rows_.clear();
  size_t at = 0;
  auto take = [&](size_t n) -> const uint8_t* {
    // Comparing against the bytes left, rather than adding n to `at`, cannot overflow; `at` never
    // passes `length`.
    if (length - at < n) return nullptr;
    const uint8_t* p = bytes + at;
    at += n;
    return p;
  };
  const uint8_t* p = take(8);
  if (!p) return false;
  uint64_t row_count = load_le64(p);
  // Each row takes at least 8 bytes, each record at least 8: counts larger
  // than the bytes left could hold are refused before anything is allocated.
  if (row_count > (length - at) / 8) return false;
  std::vector<std::vector<EntryAvailability>> rows(static_cast<size_t>(row_count));
  for (auto& row : rows) {
    if (!(p = take(8))) return false;
    uint64_t records = load_le64(p);
    // The same bound as for rows: each record needs at least 8 bytes.
    if (records > (length - at) / 8) return false;
    row.resize(static_cast<size_t>(records));
    for (EntryAvailability& r : row) {
      if (!(p = take(8))) return false;
      r.have_count = static_cast<int32_t>(load_le32(p));
      uint32_t bitfield_length = load_le32(p + 4);
      // A zero length leaves the record without a bitfield, as Serialize writes it for full or
      // empty counts.
      if (bitfield_length == 0) continue;
      if (!(p = take(bitfield_length))) return false;
      r.bitfield.append(p, bitfield_length);
    }
  }
  rows_ = std::move(rows);
  return true;
}
