// The chained byte queue of a connection (see IoQueue.h).
#include "net/IoQueue.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "foundation/templates.h"

namespace {

// Keeps a connection's bytes as a singly linked chain of IoBuffers with a head, a tail, an
// insertion point and a byte total that every operation keeps in step. append and append_buffer
// place ordinary data behind the insertion point, or at the tail when `last` is set, while peek,
// consume, read_bytes and read_line take from the head. Reads that span buffers are copied into
// one scratch block shared by every queue, so such a result stays valid only until the next read
// that needs scratch.
uint8_t* g_scratch = nullptr;
size_t g_scratch_size = 0;

// The block only grows, and growing discards its old contents; a smaller request reuses the
// current block.
uint8_t* scratch(size_t n) {
  if (n > g_scratch_size) {
    delete[] g_scratch;
    g_scratch = new uint8_t[n];
    g_scratch_size = n;
  }
  return g_scratch;
}

}  // namespace

void IoQueue::free_scratch() {
  delete[] g_scratch;
  g_scratch = nullptr;
  g_scratch_size = 0;
}

// Where ordinary data goes: behind the insertion point; with none, at the
// front, but never before bytes of a buffer that has partly left already.
IoBuffer* IoQueue::insertion_point() const {
  if (insert_) return insert_;
  if (head_ && head_->pos > 0) return head_;
  return nullptr;
}

// A null `at` puts the buffer at the front; linking after the tail makes the new buffer the tail.
void IoQueue::link_after(IoBuffer* at, IoBuffer* b) {
  if (!at) {
    b->next = head_;
    head_ = b;
    if (!tail_) tail_ = b;
  } else {
    b->next = at->next;
    at->next = b;
    if (tail_ == at) tail_ = b;
  }
}

void IoQueue::append(const void* bytes, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  IoBuffer* at = insertion_point();
  // Room left in the insertion buffer is filled first, unless that buffer wraps caller memory.
  if (at && !at->release && at->room()) {
    uint32_t k = static_cast<uint32_t>(std::min<size_t>(n, at->room()));
    memcpy(at->data + at->len, p, k);
    at->len += k;
    p += k;
    n -= k;
    total_ += k;
  }
  while (n) {
    // Example: 7,000 bytes exceed 5,000, so one buffer of 7,000 is asked for; 3,000 bytes go in
    // pieces of at most a buffer's capacity, two new buffers of 1,500.
    uint32_t want = n > kIoLargeWrite ? static_cast<uint32_t>(n) : kIoChunk;
    IoBuffer* b = iobuf_take(want);
    uint32_t k = static_cast<uint32_t>(std::min<size_t>(n, b->capacity));
    memcpy(b->data, p, k);
    b->len = k;
    link_after(at, b);
    at = b;
    p += k;
    n -= k;
    total_ += k;
  }
  // The last buffer written becomes the insertion point, so the next append continues behind it.
  if (at) insert_ = at;
}

void IoQueue::append_buffer(IoBuffer* buffer, bool last) {
  buffer->next = nullptr;
  total_ += buffer->unread();
  // A `last` buffer goes at the tail and leaves the insertion point alone, so later ordinary data
  // still lands before it.
  if (last) {
    link_after(tail_, buffer);
    return;
  }
  link_after(insertion_point(), buffer);
  insert_ = buffer;
}

bool IoQueue::peek(void* out, size_t n) const {
  // Leaves the queue untouched; false when fewer than n bytes are queued.
  if (n > total_) return false;
  uint8_t* dst = static_cast<uint8_t*>(out);
  for (IoBuffer* b = head_; n && b; b = b->next) {
    size_t k = std::min<size_t>(n, b->unread());
    memcpy(dst, b->data + b->pos, k);
    dst += k;
    n -= k;
  }
  return true;
}

IoBuffer* IoQueue::pop_head() {
  IoBuffer* b = head_;
  head_ = b->next;
  if (!head_) tail_ = nullptr;
  // The insertion point is cleared when its buffer leaves, so append falls back to the front.
  if (insert_ == b) insert_ = nullptr;
  b->next = nullptr;
  return b;
}

void IoQueue::consume(uint64_t n) {
  qv_assert(n <= total_);
  n = std::min(n, total_);
  total_ -= n;
  // With n at 0 the loop still drops emptied buffers from the head.
  while (head_ && (n || head_->unread() == 0)) {
    uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(n, head_->unread()));
    head_->pos += k;
    n -= k;
    if (head_->unread() == 0) {
      // An emptied buffer goes, except the last pool buffer of the queue,
      // which keeps taking appended bytes.
      if (head_->next || head_->release) {
        iobuf_give(pop_head());
        continue;
      }
      head_->pos = head_->len = 0;
      break;
    }
  }
}

const uint8_t* IoQueue::read_bytes(size_t n) {
  if (n > total_) {
    assert_failed(__FILE__, __LINE__);
    return nullptr;
  }
  // A zero-length read returns the scratch block as it is, which may be null.
  if (n == 0) return g_scratch;
  const uint8_t* p;
  if (head_->unread() >= n) {
    p = head_->data + head_->pos;
    // Consume without giving the buffer back, so the pointer stays valid.
    head_->pos += static_cast<uint32_t>(n);
    total_ -= n;
    return p;
  }
  // Otherwise the bytes are gathered into scratch and consumed, which may give buffers back.
  uint8_t* s = scratch(n);
  peek(s, n);
  consume(n);
  return s;
}

const char* IoQueue::read_line(size_t* len) {
  uint64_t offset = 0;
  bool found = false;
  // Sums unread bytes up to the first newline across buffers; with none, nothing is consumed and
  // null is returned.
  for (IoBuffer* b = head_; b && !found; b = b->next) {
    const void* nl = memchr(b->data + b->pos, '\n', b->unread());
    if (nl) {
      offset += static_cast<const uint8_t*>(nl) - (b->data + b->pos);
      found = true;
    } else {
      offset += b->unread();
    }
  }
  if (!found) return nullptr;
  size_t n = static_cast<size_t>(offset);
  uint8_t* s = scratch(n + 1);
  peek(s, n);
  // The newline is consumed too and a trailing CR dropped: "OK\r\n" returns "OK" with length 2,
  // NUL-terminated in scratch, and consumes 4 bytes.
  consume(n + 1);
  if (n && s[n - 1] == '\r') n--;
  s[n] = 0;
  if (len) *len = n;
  return reinterpret_cast<const char*>(s);
}

bool IoQueue::starts_with_nocase(const char* text) const {
  size_t n = strlen(text);
  if (n > total_) return false;
  char buf[256];
  // Texts longer than 256 bytes always compare false.
  if (n > sizeof buf) return false;
  peek(buf, n);
  return strncasecmp(buf, text, n) == 0;
}

void IoQueue::take_all(IoQueue& other) {
  if (!other.head_) return;
  if (tail_)
    tail_->next = other.head_;
  else
    head_ = other.head_;
  tail_ = other.tail_;
  total_ += other.total_;
  // The insertion point moves to the new tail, so ordinary data appended later goes after
  // everything taken.
  insert_ = tail_;
  other.head_ = other.tail_ = other.insert_ = nullptr;
  other.total_ = 0;
}

void IoQueue::clear() {
  while (head_) iobuf_give(pop_head());
  // pop_head clears the tail and insertion point as the last buffer leaves.
  total_ = 0;
}

void IoQueue::drop_empty_head() {
  // Only a sole, emptied head buffer goes, such as the one consume keeps for appends.
  if (head_ && head_->unread() == 0 && !head_->next) iobuf_give(pop_head());
}
