// A byte queue made of a chain of I/O buffers: the receive and the send queue
// of a connection. Bytes are appended by copy or as whole buffers, read from
// the front in place when one buffer holds them, and consumed. The send queue
// also keeps an insertion point: ordinary data goes there, while data queued
// "last" stays behind everything queued later.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/IoBuffer.h"

class IoQueue {
 public:
  IoQueue() = default;
  ~IoQueue() { clear(); }
  IoQueue(const IoQueue&) = delete;
  IoQueue& operator=(const IoQueue&) = delete;

  uint64_t size() const { return total_; }
  bool empty() const { return total_ == 0; }
  IoBuffer* head() const { return head_; }

  // Copies bytes to the insertion point: first into the free space of the
  // buffer there, then into new buffers of 1500 bytes, or one buffer of
  // exactly the rest when that is longer than 5000 bytes.
  void append(const void* bytes, size_t n);
  // Queues a whole buffer at the insertion point (which then moves behind it)
  // or, with `last`, behind everything.
  void append_buffer(IoBuffer* buffer, bool last);

  // Copies the first n bytes without consuming them; false when fewer queued.
  bool peek(void* out, size_t n) const;
  // Removes n bytes from the front (at most what is queued).
  void consume(uint64_t n);
  // Pointer to the first n bytes, consumed: in place when the first buffer
  // holds them (valid until the next queue operation), else copied into a
  // process-wide scratch block. Null when fewer are queued.
  const uint8_t* read_bytes(size_t n);
  // The first line: consumes it with its line feed, drops one carriage return
  // before it and returns it NUL-terminated (in the scratch block) with its
  // length. Null, consuming nothing, when no line feed is queued.
  const char* read_line(size_t* len);
  // The queue begins with the text, compared without regard to case.
  bool starts_with_nocase(const char* text) const;
  // Moves everything from `other` to the end of this queue.
  void take_all(IoQueue& other);
  // Releases every buffer.
  void clear();
  // Drops an allocated but empty first buffer.
  void drop_empty_head();

  // The process-wide scratch block of read_bytes and read_line; freed by the
  // loop's housekeeping.
  static void free_scratch();

 private:
  IoBuffer* pop_head();
  IoBuffer* insertion_point() const;
  void link_after(IoBuffer* at, IoBuffer* buffer);

  IoBuffer* head_ = nullptr;
  IoBuffer* tail_ = nullptr;
  // Last buffer of ordinary data; null means the front of the queue.
  IoBuffer* insert_ = nullptr;
  uint64_t total_ = 0;
};
