// Size-limited pools for the send and receive buffers of peer connections:
// when a pool is full an allocation fails and the connection waits; when
// enough room is free again the waiting connections are resumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "foundation/Mutex.h"

// A connection that can wait for room in a pool (peer connections).
class PoolWaiter {
 public:
  virtual ~PoolWaiter() = default;
  // Whether it still waits for room.
  virtual bool IsWaitingForPoolRoom() const = 0;
  // Under the network lock: clears the flag, reads again, wakes the network
  // thread.
  virtual void ResumeAfterPoolRoom() = 0;
};

class MemoryPool {
 public:
  static constexpr uint64_t kMinLimit = 0x100000;   // 1 MiB
  static constexpr uint64_t kMaxLimit = 0x8000000;  // 128 MiB
  // Room above which waiting connections are resumed.
  static constexpr uint64_t kResumeRoom = 0x8000;  // 32 KiB

  explicit MemoryPool(uint64_t limit);
  // Blocks still handed out are not freed.
  ~MemoryPool() = default;
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  // A block of `size` bytes, or null when it would exceed the limit.
  void* Alloc(size_t size);
  // Releases the block; a block of this pool gives its room back. Then Trim.
  void Free(void* block);
  uint64_t FreeSpace();
  bool SetLimit(uint64_t bytes);
  bool Track(PoolWaiter* waiter);
  void Untrack(PoolWaiter* waiter);
  bool Owns(void* block);
  // Resumes the waiting connections when there is more than 32 KiB of room.
  void Trim();

  uint64_t Limit();
  uint64_t Used();

 private:
  static uint64_t Clamp(uint64_t bytes);

  RecursiveMutex mutex_;
  std::map<void*, size_t> blocks_;
  std::set<PoolWaiter*> waiters_;
  uint64_t limit_;
  uint64_t used_ = 0;
};

// The process-wide pair of pools: send buffers and receive buffers.
class SyncMemoryPool {
 public:
  static SyncMemoryPool& Instance();
  MemoryPool& GetSendPool() { return *send_; }
  MemoryPool& GetRecvPool() { return *recv_; }
  // Gives a block back to the pool that owns it; a block neither owns is a
  // non-fatal assertion and is not freed. Nothing happens before Instance().
  static void Release(void* block);

 private:
  SyncMemoryPool();
  std::shared_ptr<MemoryPool> send_;
  std::shared_ptr<MemoryPool> recv_;
};
