// The block cache of freshly written blocks (see BlockCache.h).
#include "transfer/BlockCache.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "foundation/Clock.h"
#include "transfer/diskio.h"

// `last_sweep_` starts at construction time, so the first `Sweep` does nothing until a full
// interval has passed.
BlockCache::BlockCache(uint64_t budget) : budget_(budget), last_sweep_(seconds_clock()) {}

BlockCache::~BlockCache() {
  for (auto& file : files_)
    for (auto& group : file.second) FreeGroup(group.second);
}

// Emptying an empty slot is a no-op, so a slot may be freed more than once; `used_` drops by
// exactly the bytes released.
void BlockCache::FreeSlot(Slot& slot) {
  if (!slot.buffer) return;
  used_ -= slot.size;
  free(slot.buffer);
  slot = Slot{0, 0, nullptr};
}

void BlockCache::FreeGroup(Group& group) {
  for (Slot& slot : group.slots) FreeSlot(slot);
}

bool BlockCache::Put(uint64_t storage, uint32_t piece, uint64_t offset_in_piece, const void* bytes, uint64_t length) {
  // Equality also refuses: with budget 100 and 60 used, 40 more bytes are refused.
  if (used_ + length >= budget_) return false;
  // Slot i is read back as the bytes from i * kBlockSize on: data that does
  // not start a block would be handed out at the wrong place.
  if (offset_in_piece % kBlockSize != 0) return false;
  // The group is created before the zero-length return, so even an empty `Put` makes `HasGroup`
  // true.
  Group& group = files_[storage][piece];
  if (length == 0) return true;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  const int64_t now = seconds_clock();
  // Each block gets its own slot, replacing what it held, and only the last may be short: offset
  // 2*kBlockSize with length kBlockSize+10 fills slot 2 fully and puts 10 bytes in slot 3.
  for (uint64_t i = offset_in_piece / kBlockSize; i < kSlots && length > 0; i++) {
    Slot& slot = group.slots[i];
    FreeSlot(slot);
    uint64_t n = length < kBlockSize ? length : kBlockSize;
    uint8_t* copy = static_cast<uint8_t*>(malloc(n));
    // If an allocation fails, the blocks already copied stay cached and `Put` still answers true.
    if (!copy) break;
    memcpy(copy, in, n);
    slot = Slot{now, n, copy};
    used_ += n;
    in += n;
    length -= n;
  }
  return true;
}

bool BlockCache::Take(uint64_t storage, uint64_t offset, uint64_t piece_size, void* buffer, uint64_t length) {
  if (piece_size == 0) return false;
  auto file = files_.find(storage);
  if (file == files_.end()) return false;
  // `offset` = 3*piece_size + 2*kBlockSize gives piece 3, in_piece 2*kBlockSize, starting at slot
  // 2.
  const uint64_t piece = offset / piece_size;
  if (piece > UINT32_MAX) return false;
  auto group = file->second.find(static_cast<uint32_t>(piece));
  if (group == file->second.end()) return false;
  const uint64_t in_piece = offset - piece * piece_size;
  if (in_piece % kBlockSize != 0) return false;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint64_t gathered = 0;
  for (uint64_t i = in_piece / kBlockSize; i < kSlots && gathered < length; i++) {
    Slot& slot = group->second.slots[i];
    // Gathering stops at an empty slot or one larger than what remains; slots copied before the
    // stop are already freed even though `Take` then answers false.
    if (!slot.buffer || slot.size > length - gathered) break;
    memcpy(out + gathered, slot.buffer, slot.size);
    gathered += slot.size;
    FreeSlot(slot);
  }
  return gathered == length;
}

bool BlockCache::HasGroup(uint64_t storage, uint32_t piece) const {
  auto file = files_.find(storage);
  // A group counts even when every slot in it has been taken or swept.
  return file != files_.end() && file->second.contains(piece);
}

void BlockCache::DropGroup(uint64_t storage, uint32_t piece) {
  auto file = files_.find(storage);
  if (file == files_.end()) return;
  auto group = file->second.find(piece);
  if (group == file->second.end()) return;
  FreeGroup(group->second);
  file->second.erase(group);
}

void BlockCache::DropFile(uint64_t storage) {
  auto file = files_.find(storage);
  if (file == files_.end()) return;
  for (auto& group : file->second) FreeGroup(group.second);
  files_.erase(file);
}

void BlockCache::Sweep() {
  const int64_t now = seconds_clock();
  // Runs at most once per interval; slots older than `kMaxAgeSeconds` are freed, but their emptied
  // groups stay in the map.
  if (now - last_sweep_ <= kSweepIntervalSeconds) return;
  last_sweep_ = now;
  for (auto& file : files_)
    for (auto& group : file.second)
      for (Slot& slot : group.second.slots)
        if (slot.buffer && now - slot.time > kMaxAgeSeconds) FreeSlot(slot);
}

namespace {
std::atomic<BlockCache*> g_cache{nullptr};
}  // namespace

void CreateGlobalBlockCache() {
  // Only the first call creates the cache, but every call registers the sweep callback again.
  if (!g_cache.load()) g_cache.store(new BlockCache(BlockCache::kGlobalBudget));
  DiskIO::AddPeriodicCallback(SweepGlobalBlockCache);
}

BlockCache* GlobalBlockCache() { return g_cache.load(); }

void SweepGlobalBlockCache() {
  // Does nothing before `CreateGlobalBlockCache` has run.
  if (BlockCache* cache = g_cache.load()) cache->Sweep();
}
