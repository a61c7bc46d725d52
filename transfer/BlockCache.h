// The block cache: a copy of each block a download writes through a file
// handle, kept until the piece's hash job takes it, so that checking a piece
// just received needs no read-back from the disk. Bounded by a byte budget;
// what no hash takes ages out after about a minute. Used only on the disk
// I/O thread, so it has no lock.
#pragma once

#include <cstdint>

#include "foundation/templates.h"

class BlockCache {
 public:
  // The transfer core's block size: slot i of a piece holds the block that
  // starts at byte i * kBlockSize of the piece.
  static constexpr uint64_t kBlockSize = 32768;
  static constexpr int kSlots = 64;
  static constexpr uint64_t kGlobalBudget = 20971520;
  // Blocks older than this many seconds go at the next sweep...
  static constexpr int64_t kMaxAgeSeconds = 60;
  // ...which runs only when this many seconds have passed since the last.
  static constexpr int64_t kSweepIntervalSeconds = 120;

  explicit BlockCache(uint64_t budget);
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // Stores copies of the blocks of `bytes`, which start `offset_in_piece`
  // bytes into piece `piece` of the storage `storage`. False, storing
  // nothing, when the budget would be reached or the offset does not start a
  // block. Data beyond the 64th slot is not stored.
  bool Put(uint64_t storage, uint32_t piece, uint64_t offset_in_piece, const void* bytes, uint64_t length);
  // Fills `buffer` with the `length` bytes at file `offset` from the blocks of
  // its piece, freeing each block it copies. True only when all `length`
  // bytes were there; the blocks before a gap are freed all the same.
  bool Take(uint64_t storage, uint64_t offset, uint64_t piece_size, void* buffer, uint64_t length);
  // Frees the blocks of one piece / of every piece of a storage.
  void DropGroup(uint64_t storage, uint32_t piece);
  void DropFile(uint64_t storage);
  // Frees the blocks older than kMaxAgeSeconds, at most once every
  // kSweepIntervalSeconds of the seconds clock.
  void Sweep();

  uint64_t used() const { return used_; }
  uint64_t budget() const { return budget_; }
  // Whether the cache knows the piece (it may hold no block of it).
  bool HasGroup(uint64_t storage, uint32_t piece) const;
  // The number of storages the cache knows.
  int64_t file_count() const { return files_.size(); }

 private:
  struct Slot {
    int64_t time;
    uint64_t size;
    uint8_t* buffer;
  };
  struct Group {
    Slot slots[kSlots];
  };
  using GroupMap = Map<uint32_t, Group>;

  void FreeSlot(Slot& slot);
  void FreeGroup(Group& group);

  Map<uint64_t, GroupMap> files_;
  uint64_t used_ = 0;
  uint64_t budget_;
  int64_t last_sweep_;
};

// The process's cache, made by the core right after the disk I/O thread has
// started, with the global budget; its sweep runs on every wake-up of the
// disk I/O thread. A second call only registers the sweep again (for a
// restarted disk I/O thread). The cache lives until the process ends.
void CreateGlobalBlockCache();
// Null until CreateGlobalBlockCache.
BlockCache* GlobalBlockCache();
void SweepGlobalBlockCache();
