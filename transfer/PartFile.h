// The part file of a download: the blocks received so far, stored in arrival
// order in 32 KiB slots behind a table that maps each block of the file to
// its slot. It lives in the folder's ".sync" folder and grows only by what
// arrives; the finished download copies the present blocks into place.
//
// On disk (numbers little-endian): a table of N = ceil(length / 32768)
// 32-bit entries, entry i for the bytes [i * 32768, (i + 1) * 32768) of the
// file, 0 = not present, k >= 1 = in slot k; then the slots, slot k at
// 4 * N + (k - 1) * 32768. No header: the table size follows from the length.
#pragma once

#include <cstdint>

#include "foundation/templates.h"

class MultiHash;

class PartFile {
 public:
  static constexpr uint32_t kBlockSize = 32768;
  // A block in the range is not present.
  static constexpr int kBlockMissing = 2;
  // Open found table entries naming a slot past the data or a slot named
  // before, cleared them and closed the file again.
  static constexpr int kTableRepaired = 200;
  // The range holds a present block (CopyTo without a destination).
  static constexpr int kHasBlock = -1;

  PartFile() = default;
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Closes the file and names it: `path`, which lies below the folder `root`,
  // holding blocks of a file of `logical_length` bytes.
  void Reset(const qstring& root, const qstring& path, uint64_t logical_length);

  // Opens the file (read-write, created when missing, else read-only) and
  // checks its table: missing entries are added as 0, entries naming a slot
  // past the data or one named by an earlier entry are cleared. 0, an error
  // number, or kTableRepaired (the file is closed again; the repair is on
  // disk, so the next open answers 0). Open already: 0.
  int Open();
  // Every operation below opens first and answers a failed open's code.
  // A range must lie within the logical length (else EINVAL).

  // 0, an error number, or kBlockMissing when a block of the range is absent
  // and `zero_fill` is off (with it, absent blocks read as zeros).
  int Read(void* buffer, uint64_t count, uint64_t offset, bool zero_fill);
  // Blocks written for the first time take the next slot. 0 or the error.
  int Write(const void* bytes, uint64_t count, uint64_t offset);
  // Feeds the range to `hash` in 128 KiB chunks: 0, an error number, or
  // kBlockMissing.
  int Hash(MultiHash* hash, uint64_t count, uint64_t offset);
  // Writes the present blocks of the range to `destination` at their
  // positions relative to the range's start; absent ones write nothing.
  // With destination -1: kHasBlock at the first present block, else 0.
  int CopyTo(int destination, uint64_t count, uint64_t offset);
  void Close();

  bool IsOpen() const { return fd_ != -1; }
  const qstring& path() const { return path_; }
  uint64_t logical_length() const { return length_; }
  uint32_t highest_slot() const { return highest_slot_; }

 private:
  // Position of block `block`'s table entry / of byte `offset` in slot `slot`.
  static uint64_t EntryPosition(uint64_t block) { return 4 * block; }
  uint64_t SlotPosition(uint32_t slot, uint64_t offset) const;
  // Reads a table entry (a short read is 0): 0 or the error, logged with
  // the operation's site number.
  int ReadEntry(uint64_t block, uint32_t* slot, int site);
  bool InRange(uint64_t count, uint64_t offset) const;
  // Checks the table of the just-opened file; answers as Open.
  int CheckTable();

  int fd_ = -1;
  uint32_t table_size_ = 0;
  uint32_t highest_slot_ = 0;
  qstring root_;
  qstring path_;
  uint64_t length_ = 0;
};
