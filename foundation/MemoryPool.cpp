// Size-limited memory pools (see MemoryPool.h).
#include "foundation/MemoryPool.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "foundation/FoundationSettings.h"
#include "foundation/qvlog.h"

namespace {

using Lock = ScopedLock<RecursiveMutex>;

// Blocks come from the heap either way; with QV_POOL_PLAIN_NEW (sanitizer
// builds) through plain new/delete so every block is its own allocation.
void* heap_alloc(size_t size) {
#ifdef QV_POOL_PLAIN_NEW
  // The nothrow form returns null like malloc, so Alloc's null check serves both builds.
  return ::operator new(size, std::nothrow);
#else
  return malloc(size);
#endif
}
void heap_free(void* block) {
#ifdef QV_POOL_PLAIN_NEW
  ::operator delete(block);
#else
  free(block);
#endif
}

// Set only by Instance(), so Release before the pair exists does nothing.
std::atomic<SyncMemoryPool*> g_pair{nullptr};

}  // namespace

uint64_t MemoryPool::Clamp(uint64_t bytes) {
  return bytes < kMinLimit ? kMinLimit : bytes > kMaxLimit ? kMaxLimit : bytes;
}

MemoryPool::MemoryPool(uint64_t limit) : limit_(Clamp(limit)) {}

void* MemoryPool::Alloc(size_t size) {
  Lock lock(mutex_);
  // The limit is checked before any heap call and counts requested sizes. With limit 10 MiB and 9
  // MiB used, a 2 MiB request returns null at once. Size 0 still gets a distinct 1-byte block but
  // counts 0.
  if (used_ + size > limit_) return nullptr;
  void* block = heap_alloc(size ? size : 1);
  if (!block) {
    log_error("Pool total size = %d", static_cast<int32_t>(used_));
    return nullptr;
  }
  used_ += size;
  // The recorded size lets Free subtract exactly what Alloc added.
  blocks_[block] = size;
  return block;
}

void MemoryPool::Free(void* block) {
  Lock lock(mutex_);
  auto it = blocks_.find(block);
  if (it != blocks_.end()) {
    used_ -= it->second;
    blocks_.erase(it);
  }
  heap_free(block);
  // Each free may open enough room to resume waiting connections.
  Trim();
}

uint64_t MemoryPool::FreeSpace() {
  Lock lock(mutex_);
  // Used can exceed a limit lowered by SetLimit, so this yields 0 rather than wrapping.
  return used_ < limit_ ? limit_ - used_ : 0;
}

bool MemoryPool::SetLimit(uint64_t bytes) {
  Lock lock(mutex_);
  // Lowering the limit frees nothing; later Allocs fail until enough blocks are freed.
  limit_ = Clamp(bytes);
  return true;
}

bool MemoryPool::Track(PoolWaiter* waiter) {
  Lock lock(mutex_);
  // A waiter already tracked gives false.
  return waiters_.insert(waiter).second;
}

void MemoryPool::Untrack(PoolWaiter* waiter) {
  Lock lock(mutex_);
  waiters_.erase(waiter);
}

bool MemoryPool::Owns(void* block) {
  Lock lock(mutex_);
  return blocks_.count(block) != 0;
}

void MemoryPool::Trim() {
  Lock lock(mutex_);
  // Waiters are resumed only when more than kResumeRoom bytes are free, not for a small gap.
  if (limit_ <= used_ || limit_ - used_ <= kResumeRoom) return;
  // A resumed connection may leave the set while it is resumed.
  std::vector<PoolWaiter*> waiting(waiters_.begin(), waiters_.end());
  // The loop walks a copy, and the recursive mutex lets a resumed waiter call Untrack. The count
  // check skips any waiter removed during the loop.
  for (PoolWaiter* w : waiting)
    if (waiters_.count(w) && w->IsWaitingForPoolRoom()) w->ResumeAfterPoolRoom();
}

uint64_t MemoryPool::Limit() {
  Lock lock(mutex_);
  return limit_;
}

uint64_t MemoryPool::Used() {
  Lock lock(mutex_);
  return used_;
}

// The settings are in MiB and the shift by 20 gives bytes, so 8 becomes 8388608 before Clamp.
SyncMemoryPool::SyncMemoryPool()
    : send_(std::make_shared<MemoryPool>(uint64_t{foundation_settings::send_buf_size_mb()} << 20)),
      recv_(std::make_shared<MemoryPool>(uint64_t{foundation_settings::recv_buf_size_mb()} << 20)) {}

SyncMemoryPool& SyncMemoryPool::Instance() {
  // The static is made once and never deleted, and it publishes the pair for Release.
  static SyncMemoryPool* pair = [] {
    SyncMemoryPool* p = new SyncMemoryPool;
    g_pair.store(p);
    return p;
  }();
  return *pair;
}

void SyncMemoryPool::Release(void* block) {
  SyncMemoryPool* pair = g_pair.load();
  if (!pair) return;
  if (pair->send_->Owns(block))
    pair->send_->Free(block);
  else if (pair->recv_->Owns(block))
    pair->recv_->Free(block);
  else
    qv_assert(!"block of no pool");
}
