// The I/O buffers that socket queues are chained from, and their process-wide
// pool. A buffer is a block with a read position and a used length; one that
// wraps a caller's memory (a write by reference) gives it back through the
// release operation the caller chose. All of it runs under the network lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/NetworkLock.h"

struct IoBuffer;
using IoBufferRelease = void (*)(IoBuffer* buffer);

struct IoBuffer {
  uint32_t pos = 0;       // first unread byte
  uint32_t len = 0;       // end of the used bytes
  uint32_t capacity = 0;  // size of `data`
  uint8_t* data = nullptr;
  // Null for pool buffers; otherwise called once when the buffer is done.
  IoBufferRelease release = nullptr;
  void* release_context = nullptr;
  IoBuffer* next = nullptr;

  uint32_t unread() const { return len - pos; }
  uint32_t room() const { return capacity - len; }
};

// Received bytes are stored in buffers of this size.
constexpr uint32_t kIoChunk = 1500;
// Writes longer than this are copied into one buffer of exactly their length.
constexpr uint32_t kIoLargeWrite = 5000;

// A cached free buffer when there is one that holds `capacity` bytes, else a
// new one of `capacity` bytes. Never null.
IoBuffer* iobuf_take(uint32_t capacity);
// A header around caller memory; `release` runs when the buffer is done.
IoBuffer* iobuf_wrap(uint8_t* data, uint32_t len, IoBufferRelease release, void* context);
// Gives a buffer back: kept when fewer than 1,024 are cached and it holds at
// most 5000 bytes, freed otherwise.
void iobuf_give(IoBuffer* buffer);
// Frees every cached buffer (the loop's housekeeping).
void iobuf_trim_pool() REQUIRES(kNetworkLock);
size_t iobuf_pool_size() REQUIRES(kNetworkLock);
