// The size-class pool of the folder trees (see MemAllocator.h).
#include "files/MemAllocator.h"

#include <cstdlib>
#include <cstring>

#include "foundation/templates.h"

namespace {

// The caller's pointer lies just past the 8-byte header, so the header starts kHeaderSize bytes
// before it.
uint8_t* header_of(const void* block) {
  return static_cast<uint8_t*>(const_cast<void*>(block)) - ChunkAllocator::kHeaderSize;
}

// The magic goes at offset 0 and the block size, header included, at offset 4. memcpy lets the
// header sit at any alignment.
void write_header(uint8_t* start, size_t size) {
  uint32_t magic = ChunkAllocator::kMagic, size32 = static_cast<uint32_t>(size);
  memcpy(start, &magic, 4);
  memcpy(start + 4, &size32, 4);
}

}  // namespace

// There is one free-list slot per class, so the class of k steps lives at index k - 1.
ChunkAllocator::ChunkAllocator(size_t max_class, size_t step, Mode mode)
    : max_class_(max_class), step_(step), mode_(mode), free_lists_(max_class / step, nullptr) {}

ChunkAllocator::~ChunkAllocator() {
  for (uint8_t* chunk : chunks_) free(chunk);
}

size_t ChunkAllocator::BlockSize(const void* block) {
  uint32_t size;
  memcpy(&size, header_of(block) + 4, 4);
  return size;
}

size_t ChunkAllocator::FreeBlocks(size_t block_size) const {
  if (block_size == 0 || block_size % step_ || block_size > max_class_) return 0;
  size_t n = 0;
  for (FreeBlock* b = free_lists_[block_size / step_ - 1]; b; b = b->next) n++;
  return n;
}

void* ChunkAllocator::Alloc(size_t size) {
  // The block must fit in one chunk; a larger request would be cut past the
  // chunk's end. (The first test keeps the rounding below from overflowing.)
  size_t block = size <= kChunkSize ? (size + kHeaderSize + step_ - 1) / step_ * step_ : 0;
  // With a step of 16, a 20-byte request needs 20 + 8 = 28 bytes, which rounds up to a 32-byte
  // block. A block of 0 means the size was refused.
  if (block == 0 || block > kChunkSize) {
    qv_assert(!"pool request too large");
    return nullptr;
  }
  uint8_t* start = nullptr;
  if (mode_ == Mode::kPlainNew) {
    start = static_cast<uint8_t*>(malloc(block));
    qv_assert_fatal(start != nullptr);
  } else if (block <= max_class_ && free_lists_[block / step_ - 1]) {
    FreeBlock*& top = free_lists_[block / step_ - 1];
    start = reinterpret_cast<uint8_t*>(top);
    top = top->next;
  } else {
    // When the new block does not fit in the newest chunk's remaining room, that room is abandoned
    // and a fresh chunk is taken.
    if (chunks_.empty() || used_ + block > kChunkSize - 1) {
      uint8_t* chunk = static_cast<uint8_t*>(malloc(kChunkSize));
      qv_assert_fatal(chunk != nullptr);
      chunks_.push_back(chunk);
      used_ = 0;
    }
    start = chunks_.back() + used_;
    used_ += block;
  }
  // The header is always rewritten because a reused block's first bytes held its free-list link,
  // which overwrote the magic.
  write_header(start, block);
  return start + kHeaderSize;
}

void ChunkAllocator::PushFree(uint8_t* start, size_t size) {
  // The link is stored in the block's own first bytes, over its header. A step of at least 16
  // leaves room for it.
  FreeBlock* b = reinterpret_cast<FreeBlock*>(start);
  b->next = free_lists_[size / step_ - 1];
  free_lists_[size / step_ - 1] = b;
}

void ChunkAllocator::Free(void* block) {
  if (!block) return;
  uint8_t* start = header_of(block);
  uint32_t magic;
  memcpy(&magic, start, 4);
  qv_assert_fatal(magic == kMagic);
  if (mode_ == Mode::kPlainNew) {
    free(start);
    return;
  }
  // While releasing, nothing is queued. The destructor frees whole chunks.
  if (releasing_) return;
  size_t size = BlockSize(block);
  // A large block becomes pieces of the largest class and one remainder.
  while (size > max_class_) {
    // With a largest class of 256, a 608-byte block becomes two 256-byte pieces and a 96-byte
    // remainder.
    PushFree(start, max_class_);
    start += max_class_;
    size -= max_class_;
  }
  // Sizes written by Alloc are whole steps, so the remainder is too. Any other value is reported
  // and the block is dropped.
  if (size % step_ != 0) {
    qv_assert(size % step_ == 0);
    return;
  }
  if (size) PushFree(start, size);
}

void* ChunkAllocator::Realloc(void* block, size_t size) {
  void* fresh = nullptr;
  if (size > 0) {
    fresh = Alloc(size);
    if (fresh && block) {
      // BlockSize counts the header, so the old payload is that size less 8. Only as much as both
      // blocks hold is copied.
      size_t old_payload = BlockSize(block) - kHeaderSize;
      memcpy(fresh, block, old_payload < size ? old_payload : size);
    }
  }
  // The old block goes even when the new size was 0 or refused.
  Free(block);
  return fresh;
}
