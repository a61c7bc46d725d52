// The socket table of a zRT context: an open hash table of fixed-size
// records in one allocation, keyed by the peer's address and the receive id
// of the connection. 79 buckets; the records start with room for 15, grow
// to twice the count when full, and removed records are reused first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/ZRTAddr.h"

struct ZRTSocket;

class ZRTSocketTable {
 public:
  static constexpr uint32_t kBuckets = 79;
  static constexpr uint32_t kFirstRoom = 15;
  static constexpr int32_t kNone = -1;

  struct Record {
    ZRTAddr addr;
    uint32_t id = 0;
    ZRTSocket* socket = nullptr;
    int32_t next = kNone;
  };

  ZRTSocketTable();

  // The socket under {address, receive id}, or null.
  ZRTSocket* find(const ZRTAddr& addr, uint32_t id) const;
  // Enters the socket at the head of its bucket's chain; returns the record.
  Record* insert(const ZRTAddr& addr, uint32_t id, ZRTSocket* socket);
  // Unlinks the record of {address, id}; the socket it held, or null.
  ZRTSocket* remove(const ZRTAddr& addr, uint32_t id);

  size_t count() const { return count_; }
  // Record slots allocated (used and free).
  size_t capacity() const { return records_.size(); }
  // The index a record has in the allocation (tests: reuse of freed ones).
  int32_t index_of(const ZRTAddr& addr, uint32_t id) const;

  // Every socket, in bucket and chain order; the walk tolerates removal of
  // the socket it is at.
  template <typename F>
  void for_each(F&& visit) {
    for (uint32_t b = 0; b < kBuckets; b++) {
      int32_t i = heads_[b];
      while (i != kNone) {
        int32_t next = records_[static_cast<size_t>(i)].next;
        visit(records_[static_cast<size_t>(i)].socket);
        i = next;
      }
    }
  }

 private:
  static uint32_t bucket(const ZRTAddr& addr, uint32_t id) { return (id ^ addr.hash()) % kBuckets; }

  int32_t heads_[kBuckets];
  std::vector<Record> records_;
  std::vector<int32_t> free_;
  size_t used_ = 0;  // records ever handed out (the rest of the allocation is fresh)
  size_t count_ = 0;
};
