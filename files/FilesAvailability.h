// What each peer has of each entry of a folder: one row per peer (by the
// peer's availability index), one record per entry (by the entry's
// availability index) with a have count and, while the peer has some but not
// all pieces, its bitfield. Counts what to download from or upload to a peer,
// and is stored with the folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/templates.h"

class SyncFileEntry;

// One peer's knowledge of one entry. Bit i of the entry's pieces is bit
// i mod 8 of byte i / 8; the bitfield is kept in whole 32-bit words.
struct EntryAvailability {
  Vector<uint8_t> bitfield;
  int32_t have_count = 0;  // -1: unknown, not to be used
};

// What the table needs of a local entry: its availability index, its piece
// count, and its own have count and bitfield.
struct EntryPieces {
  int32_t index = -1;
  uint64_t pieces = 0;
  uint64_t have = 0;
  const Vector<uint8_t>* bitfield = nullptr;

  // The entry's index, piece count, have count and bitfield (the entry must
  // outlive the value).
  static EntryPieces Of(const SyncFileEntry& entry);
};

class FilesAvailability {
 public:
  // Bytes of a bitfield for `pieces` pieces.
  static size_t BitfieldBytes(uint64_t pieces) { return static_cast<size_t>((pieces + 31) / 32 * 4); }

  // Sets the peer's have count of the entry. A bitfield is kept only for a
  // partial count; it is copied as far as both its given length and the
  // entry's size allow, the rest zero-filled.
  void SetPeerPieces(int32_t peer, const EntryPieces& entry, int32_t have_count, const uint8_t* bitfield,
                     size_t bitfield_length);
  // The peer's state of the entry becomes unknown (have count -1).
  void Invalidate(int32_t peer, int32_t entry);
  // Every peer's record of the entry goes back to nothing (new content).
  void ResetEntry(int32_t entry);

  uint64_t CountPiecesToDownload(int32_t peer, const EntryPieces& entry) const;
  uint64_t CountPiecesToUpload(int32_t peer, const EntryPieces& entry) const;
  bool IsPeerComplete(int32_t peer, const EntryPieces& entry) const;
  // The record, or null.
  const EntryAvailability* GetRecord(int32_t peer, int32_t entry) const;

  // Appends the table: row count (8 bytes), then per row its record count
  // (8 bytes) and per record have count (4), bitfield length (4) and the
  // bitfield; little-endian throughout.
  void Serialize(Vector<uint8_t>& out) const;
  // Replaces the table with the rows read. A block shorter than its counts
  // and lengths say is refused without reading past its end: false, and the
  // table is empty.
  bool Deserialize(const uint8_t* bytes, size_t length);

  size_t RowCount() const { return rows_.size(); }

 private:
  // The record, after adding rows up to the peer and growing the row to
  // entry + 128 records when it is too short; null for a negative index.
  EntryAvailability* MakeRoom(int32_t peer, int32_t entry);

  std::vector<std::vector<EntryAvailability>> rows_;
};
