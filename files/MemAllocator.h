// The private pool allocator of a folder tree: nodes, names and entries are
// cut from 1 MiB chunks in size classes of a fixed step, freed blocks wait on
// one free list per class, and the whole pool goes back to the system at
// once when its tree is destroyed. In sanitizer builds (QV_POOL_PLAIN_NEW)
// every block is a heap allocation of its own, so use after free stays visible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class BaseAllocator {
 public:
  virtual ~BaseAllocator() = default;
  // A block of at least `size` bytes, or null when the size is refused.
  virtual void* Alloc(size_t size) = 0;
  // A new block of `size` bytes holding as much of the old block's content
  // as fits; the old block is freed in every case. Null for size 0.
  virtual void* Realloc(void* block, size_t size) = 0;
  virtual void Free(void* block) = 0;
};

// The size-class pool; MemAllocator fixes its largest class and step.
class ChunkAllocator : public BaseAllocator {
 public:
  static constexpr size_t kChunkSize = 0x100000;  // 1 MiB
  static constexpr size_t kHeaderSize = 8;        // magic, then the block size
  static constexpr uint32_t kMagic = 0xEFBEADDE;  // bytes DE AD BE EF in memory

  enum class Mode { kPool, kPlainNew };
#ifdef QV_POOL_PLAIN_NEW
  static constexpr Mode kDefaultMode = Mode::kPlainNew;
#else
  static constexpr Mode kDefaultMode = Mode::kPool;
#endif

  ChunkAllocator(size_t max_class, size_t step, Mode mode);
  // Frees every chunk at once.
  ~ChunkAllocator() override;
  ChunkAllocator(const ChunkAllocator&) = delete;
  ChunkAllocator& operator=(const ChunkAllocator&) = delete;

  // Sizes whose block (size + header, rounded up to the step) would not fit
  // in one chunk are refused: null, reported as a failed check. Running out
  // of system memory ends the process.
  void* Alloc(size_t size) override;
  void* Realloc(void* block, size_t size) override;
  // A block without the magic in its header ends the process (the pool is
  // damaged). While releasing, pool blocks are left to the chunks.
  void Free(void* block) override;

  // Set by the owning tree when it starts destroying itself: freeing block by
  // block is then wasted work, the chunks go at once.
  void SetReleasing(bool releasing) { releasing_ = releasing; }
  Mode mode() const { return mode_; }

  // For inspection: the size of a block handed out (header included), the
  // number of free blocks of one class, and the chunks taken.
  static size_t BlockSize(const void* block);
  size_t FreeBlocks(size_t block_size) const;
  size_t ChunkCount() const { return chunks_.size(); }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  void PushFree(uint8_t* block, size_t size);

  const size_t max_class_;
  const size_t step_;
  const Mode mode_;
  std::vector<uint8_t*> chunks_;
  std::vector<FreeBlock*> free_lists_;  // one stack per class: step, 2 step, ... max_class
  size_t used_ = 0;                     // bytes cut from the newest chunk
  bool releasing_ = false;
};

template <size_t MaxClass, size_t Step>
class MemAllocator : public ChunkAllocator {
  static_assert(MaxClass % Step == 0 && Step >= 16, "classes are whole steps of room for a link");

 public:
  explicit MemAllocator(Mode mode = kDefaultMode) : ChunkAllocator(MaxClass, Step, mode) {}
};
