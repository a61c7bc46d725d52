// The I/O buffer pool (see IoBuffer.h). The sanitizer build caches nothing,
// so a buffer used after it was given back stays visible.
#include "net/IoBuffer.h"

#include <new>

#include "foundation/templates.h"
#include "net/network.h"

namespace {

// A stream at a gigabyte a second passes about 700 buffers through a
// socket's queues per mebibyte it reads in a turn: fewer kept would send most
// of them back to the heap and take them again. At most 1,024 buffers of up
// to 5,000 bytes stay kept, until the housekeeping trim.
[[maybe_unused]] constexpr size_t kPoolKeep = 1024;  // not with QV_POOL_PLAIN_NEW

IoBuffer* g_free GUARDED_BY(kNetworkLock) = nullptr;
size_t g_free_count GUARDED_BY(kNetworkLock) = 0;

// A pool buffer is one block: the header, then its bytes.
IoBuffer* new_buffer(uint32_t capacity) {
  void* block = ::operator new(sizeof(IoBuffer) + (capacity ? capacity : 1));
  IoBuffer* b = new (block) IoBuffer;
  b->data = reinterpret_cast<uint8_t*>(b + 1);
  b->capacity = capacity;
  return b;
}

void free_buffer(IoBuffer* b) {
  b->~IoBuffer();
  ::operator delete(b);
}

}  // namespace

IoBuffer* iobuf_take(uint32_t capacity) {
  ASSERT_NETWORK_LOCKED();
  // A large write asks for one buffer of its length: the cached ones, all
  // small, would cut it into a chain of them.
  if (g_free && g_free->capacity >= capacity) {
    IoBuffer* b = g_free;
    g_free = b->next;
    g_free_count--;
    b->next = nullptr;
    b->pos = b->len = 0;
    return b;
  }
  return new_buffer(capacity);
}

IoBuffer* iobuf_wrap(uint8_t* data, uint32_t len, IoBufferRelease release, void* context) {
  IoBuffer* b = new IoBuffer;
  b->data = data;
  b->len = b->capacity = len;
  b->release = release;
  b->release_context = context;
  return b;
}

void iobuf_give(IoBuffer* b) {
  if (!b) return;
  if (b->release) {
    b->release(b);
    delete b;
    return;
  }
#if defined(QV_POOL_PLAIN_NEW)
  free_buffer(b);
#else
  ASSERT_NETWORK_LOCKED();
  if (g_free_count >= kPoolKeep || b->capacity > kIoLargeWrite) {
    free_buffer(b);
    return;
  }
  b->next = g_free;
  g_free = b;
  g_free_count++;
#endif
}

void iobuf_trim_pool() {
  while (g_free) {
    IoBuffer* b = g_free;
    g_free = b->next;
    free_buffer(b);
  }
  g_free_count = 0;
}

size_t iobuf_pool_size() { return g_free_count; }
