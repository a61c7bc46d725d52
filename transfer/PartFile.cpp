// Block-mapped part files of downloads (see PartFile.h).
#include "transfer/PartFile.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "foundation/ByteUtil.h"
#include "foundation/qvlog.h"
#include "transfer/MultiHash.h"
#include "transfer/RootedHandle.h"
#include "transfer/osfile.h"

namespace {

constexpr uint64_t kBlock = PartFile::kBlockSize;
// The table's byte size is kept in 32 bits.
constexpr uint64_t kMaxBlocks = (uint64_t{1} << 30) - 1;
// Hashing reads this much at a time.
constexpr uint64_t kHashChunk = 131072;
// Table entries read at once while checking.
constexpr uint64_t kCheckEntries = 16384;

// Where an I/O failure happened; the number is part of the log line.
enum Site : int {
  kOpenAddEntry = 113,
  kOpenClearEntry = 123,
  kWriteOpen = 154,
  kWriteReadEntry = 162,
  kWriteNewEntry = 167,
  kWriteData = 173,
  kReadOpen = 187,
  kReadEntry = 195,
  kReadData = 207,
  kCopyOpen = 223,
  kCopyReadEntry = 235,
  kCopyReadData = 247,
  kCopyWrite = 249,
};

// Returns `error` unchanged, so a caller can log and return in one step. The site number goes into
// the log line in place of a source position.
int log_io_error(int error, Site site, uint64_t position, uint64_t count) {
  log_error("IO Error:%d line:%d align:%d pos:%Ld count:%d actual:%d", error, static_cast<int>(site), -99,
            static_cast<int64_t>(position), static_cast<int>(count), -99);
  return error;
}

// Rounds up: one byte more than a block gives 2 blocks, and 0 gives 0.
uint64_t block_count(uint64_t length) { return (length + kBlock - 1) / kBlock; }

// The bytes of the range that lie in the block holding `offset`.
uint64_t in_block(uint64_t remaining, uint64_t offset) {
  // An offset 10 bytes into its block leaves kBlock - 10 bytes of room. A longer range is cut
  // there, so each pass of the Read, Write and CopyTo loops stays inside one block.
  uint64_t room = kBlock - offset % kBlock;
  return remaining < room ? remaining : room;
}

}  // namespace

PartFile::~PartFile() { Close(); }

// Only forgets the geometry and closes the descriptor. The file on disk is untouched, and the next
// Open checks its table against the new length.
void PartFile::Reset(const qstring& root, const qstring& path, uint64_t logical_length) {
  Close();
  root_ = root;
  path_ = path;
  length_ = logical_length;
  table_size_ = 0;
  highest_slot_ = 0;
}

void PartFile::Close() { close_fd(&fd_); }

// Slots count from 1 because a 0 entry means the block is missing, so slot 1 starts right after
// the table. For a 3-block file (12-byte table), slot 2 at 5 bytes into its block lies at 12 +
// kBlock + 5.
uint64_t PartFile::SlotPosition(uint32_t slot, uint64_t offset) const {
  return uint64_t{table_size_} + (uint64_t{slot} - 1) * kBlock + offset % kBlock;
}

// Written as a subtraction so that offset + count cannot overflow. A zero count at offset ==
// length is in range.
bool PartFile::InRange(uint64_t count, uint64_t offset) const { return offset <= length_ && count <= length_ - offset; }

int PartFile::ReadEntry(uint64_t block, uint32_t* slot, int site) {
  uint8_t bytes[4];
  int e = read_at_zero_filled(fd_, bytes, 4, static_cast<int64_t>(EntryPosition(block)));
  *slot = e == 0 ? load_le32(bytes) : 0;
  // On a failed read the slot reported is 0 together with the error.
  if (e) log_io_error(e, static_cast<Site>(site), EntryPosition(block), 4);
  return e;
}

int PartFile::Open() {
  if (fd_ != -1) return 0;
  // The limit keeps 4 bytes per block within the 32-bit table size.
  if (block_count(length_) > kMaxBlocks) return EFBIG;
  int fd = open_path_below_root(root_, path_, OPEN_WRITE_JOB, FA_NORMAL);
  // Falls back to read-only, so a part file that cannot be written can still be read.
  if (fd < 0) fd = open_path_below_root(root_, path_, OPEN_READ_JOB, FA_NORMAL);
  if (fd < 0) return errno;
  fd_ = fd;
  int result = CheckTable();
  // Any nonzero result, kTableRepaired included, closes the descriptor, so the caller sees it and
  // the next call opens and checks again.
  if (result != 0) Close();
  return result;
}

int PartFile::CheckTable() {
  const uint64_t n = block_count(length_);
  table_size_ = static_cast<uint32_t>(4 * n);
  highest_slot_ = 0;
  int64_t physical = get_fd_size(fd_);
  if (physical < 0) return errno;
  const uint64_t size = static_cast<uint64_t>(physical);
  // The number of data slots the bytes past the table can hold, capped at one per block. A partly
  // written last slot still counts.
  uint64_t present = size > 4 * n ? block_count(size - 4 * n) : 0;
  if (present > n) present = n;

  // The entries the file holds whole; the rest of the table is added as 0
  // (a torn last entry is overwritten, then the file grows to the full table).
  const uint64_t whole = size / 4 < n ? size / 4 : n;
  // For example, a 10-byte file with n = 3 has 2 whole entries: the torn third entry is zeroed,
  // then the file is extended to 12 bytes. Truncation here only ever grows the file.
  if (whole < n) {
    if (size % 4 != 0) {
      static const uint8_t zero[4] = {};
      int e = write_at(fd_, zero, 4, static_cast<int64_t>(EntryPosition(whole)));
      if (e) return log_io_error(e, kOpenAddEntry, EntryPosition(whole), 4);
    }
    int e = truncate_fd(fd_, static_cast<int64_t>(4 * n));
    if (e) return log_io_error(e, kOpenAddEntry, EntryPosition(whole), 4 * (n - whole));
  }

  // Indexed by slot number, so index 0 stays unused.
  std::vector<uint8_t> seen(present + 1, 0);
  std::vector<uint8_t> chunk;
  bool repaired = false;
  // Reads the table in chunks of kCheckEntries entries to bound memory.
  for (uint64_t first = 0; first < whole; first += kCheckEntries) {
    uint64_t m = whole - first < kCheckEntries ? whole - first : kCheckEntries;
    chunk.resize(4 * m);
    int e = read_at(fd_, chunk.data(), chunk.size(), static_cast<int64_t>(EntryPosition(first)));
    if (e) return e;
    for (uint64_t j = 0; j < m; j++) {
      uint32_t k = load_le32(&chunk[4 * j]);
      if (k == 0) continue;
      // With present = 2, an entry of 3 is cleared. If two entries both say 1, the later one in
      // table order is cleared.
      if (k > present || seen[k]) {
        // Past the data, or a slot an earlier block owns: the block counts
        // as missing and is fetched again.
        static const uint8_t zero[4] = {};
        uint64_t at = EntryPosition(first + j);
        e = write_at(fd_, zero, 4, static_cast<int64_t>(at));
        if (e) return log_io_error(e, kOpenClearEntry, at, 4);
        repaired = true;
        continue;
      }
      seen[k] = 1;
      // Write places each new block in the slot after the highest one in use.
      if (k > highest_slot_) highest_slot_ = k;
    }
  }
  if (!repaired) return 0;
  // The repair reaches the disk before the caller acts on it, so that a
  // crash now cannot bring the bad entries back.
  if (fdatasync(fd_) != 0) return errno;
  return kTableRepaired;
}

// Copies block by block. On kBlockMissing the bytes before the gap are already in `buffer`.
int PartFile::Read(void* buffer, uint64_t count, uint64_t offset, bool zero_fill) {
  int e = Open();
  if (e) return log_io_error(e, kReadOpen, offset, count);
  if (!InRange(count, offset)) return EINVAL;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    uint32_t slot = 0;
    e = ReadEntry(offset / kBlock, &slot, kReadEntry);
    if (e) return e;
    uint64_t n = in_block(count, offset);
    if (slot != 0) {
      uint64_t at = SlotPosition(slot, offset);
      e = read_at_zero_filled(fd_, out, static_cast<size_t>(n), static_cast<int64_t>(at));
      if (e) return log_io_error(e, kReadData, at, n);
    } else if (zero_fill) {
      memset(out, 0, static_cast<size_t>(n));
    } else {
      return kBlockMissing;
    }
    out += n;
    offset += n;
    count -= n;
  }
  return 0;
}

int PartFile::Write(const void* bytes, uint64_t count, uint64_t offset) {
  int e = Open();
  if (e) return log_io_error(e, kWriteOpen, offset, count);
  // A zero count succeeds once Open has, without the range check.
  if (count == 0) return 0;
  if (!InRange(count, offset)) return EINVAL;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    const uint64_t block = offset / kBlock;
    uint32_t slot = 0;
    e = ReadEntry(block, &slot, kWriteReadEntry);
    if (e) return e;
    if (slot == 0) {
      // A new block takes the next slot at the end of the data. Its entry is written before its
      // bytes.
      slot = highest_slot_ + 1;
      uint8_t entry[4];
      store_le32(entry, slot);
      e = write_at(fd_, entry, 4, static_cast<int64_t>(EntryPosition(block)));
      if (e) return log_io_error(e, kWriteNewEntry, EntryPosition(block), 4);
      highest_slot_ = slot;
    }
    uint64_t n = in_block(count, offset);
    uint64_t at = SlotPosition(slot, offset);
    e = write_at(fd_, in, static_cast<size_t>(n), static_cast<int64_t>(at));
    if (e) return log_io_error(e, kWriteData, at, n);
    in += n;
    offset += n;
    count -= n;
  }
  return 0;
}

// Goes through Read without zero fill, so a missing block ends hashing with kBlockMissing after
// the earlier chunks were fed. A zero count feeds nothing.
int PartFile::Hash(MultiHash* hash, uint64_t count, uint64_t offset) {
  std::vector<uint8_t> chunk(static_cast<size_t>(count < kHashChunk ? count : kHashChunk));
  while (count > 0) {
    uint64_t n = count < kHashChunk ? count : kHashChunk;
    int e = Read(chunk.data(), n, offset, false);
    if (e) return e;
    hash->Update(chunk.data(), static_cast<size_t>(n));
    offset += n;
    count -= n;
  }
  return 0;
}

int PartFile::CopyTo(int destination, uint64_t count, uint64_t offset) {
  int e = Open();
  if (e) return log_io_error(e, kCopyOpen, offset, count);
  if (!InRange(count, offset)) return EINVAL;
  std::vector<uint8_t> block_bytes;
  uint64_t out = 0;
  while (count > 0) {
    uint32_t slot = 0;
    e = ReadEntry(offset / kBlock, &slot, kCopyReadEntry);
    if (e) return e;
    uint64_t n = in_block(count, offset);
    if (slot != 0) {
      // A destination of -1 only probes: it returns kHasBlock at the first stored block, and 0
      // when the range holds none.
      if (destination == -1) return kHasBlock;
      block_bytes.resize(static_cast<size_t>(n));
      uint64_t at = SlotPosition(slot, offset);
      e = read_at_zero_filled(fd_, block_bytes.data(), block_bytes.size(), static_cast<int64_t>(at));
      if (e) return log_io_error(e, kCopyReadData, at, n);
      e = write_at(destination, block_bytes.data(), block_bytes.size(), static_cast<int64_t>(out));
      if (e) return log_io_error(e, kCopyWrite, out, n);
    }
    // Output positions count from the start of the range. A missing block advances them without
    // writing anything, leaving a gap in the destination.
    out += n;
    offset += n;
    count -= n;
  }
  return 0;
}
