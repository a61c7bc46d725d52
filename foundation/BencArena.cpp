// Chunks and references of bencode document arenas (see BencArena.h).
#include "foundation/BencArena.h"

#include <cstdlib>

namespace {

constexpr size_t kAlign = 8;
constexpr size_t kHeader = 8;  // the arena of an owned block
constexpr size_t kMinChunk = 1024;
constexpr size_t kMaxChunk = 1 << 20;

size_t round_up(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

}  // namespace

struct BencArena::Chunk {
  Chunk* next;
  size_t size;
};

BencArena* BencArena::Open(size_t input_bytes) {
  BencArena* a = new BencArena();
  // A read document takes a few times its bencoding: small documents get a
  // small first chunk, large ones grow chunk by chunk.
  size_t first = input_bytes > kMaxChunk / 4 ? kMaxChunk : input_bytes * 4;
  a->next_chunk_ = first < kMinChunk ? kMinChunk : first;
  return a;
}

BencArena::~BencArena() {
  while (chunks_) {
    Chunk* c = chunks_;
    chunks_ = c->next;
    ::free(c);
  }
}

void* BencArena::Bump(size_t size) {
  size = round_up(size);
#ifdef QV_POOL_PLAIN_NEW
  void* block = ::malloc(size);
  if (!block) abort();  // out of memory: nothing sensible can go on
  return block;
#else
  if (static_cast<size_t>(limit_ - cursor_) < size) {
    size_t room = next_chunk_ > size ? next_chunk_ : size;
    Chunk* c = static_cast<Chunk*>(::malloc(round_up(sizeof(Chunk)) + room));
    if (!c) abort();  // out of memory: nothing sensible can go on
    c->next = chunks_;
    c->size = room;
    chunks_ = c;
    cursor_ = reinterpret_cast<char*>(c) + round_up(sizeof(Chunk));
    limit_ = cursor_ + room;
    if (next_chunk_ < kMaxChunk) next_chunk_ *= 2;
  }
  void* block = cursor_;
  cursor_ += size;
  return block;
#endif
}

void* BencArena::Alloc(size_t size) { return Bump(size); }

void BencArena::FreeBlock(void* block) {
#ifdef QV_POOL_PLAIN_NEW
  ::free(block);
#else
  (void)block;
#endif
}

void* BencArena::AllocOwned(size_t size) {
  char* block = static_cast<char*>(Bump(kHeader + size));
  *reinterpret_cast<BencArena**>(block) = this;
  if (open_)
    local_refs_++;
  else
    refs_.fetch_add(1, std::memory_order_relaxed);
  return block + kHeader;
}

BencArena* BencArena::Of(const void* owned_block) {
  return *reinterpret_cast<BencArena* const*>(static_cast<const char*>(owned_block) - kHeader);
}

void BencArena::ReleaseOwned(void* owned_block) {
  BencArena* a = Of(owned_block);
  FreeBlock(static_cast<char*>(owned_block) - kHeader);
  if (a->open_)
    a->local_refs_--;
  else
    a->Unref();
}

void BencArena::Close() {
  open_ = false;
  // The containers' references join the shared count; the reader's goes.
  refs_.fetch_add(local_refs_, std::memory_order_relaxed);
  local_refs_ = 0;
  Unref();
}

void BencArena::Unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}
