// The zRT socket table (see ZRTSocketTable.h).
#include "net/ZRTSocketTable.h"

// Every bucket starts empty, and kFirstRoom default records are allocated before any insert.
ZRTSocketTable::ZRTSocketTable() : records_(kFirstRoom) {
  for (int32_t& h : heads_) h = kNone;
}

ZRTSocket* ZRTSocketTable::find(const ZRTAddr& addr, uint32_t id) const {
  int32_t i = index_of(addr, id);
  return i == kNone ? nullptr : records_[static_cast<size_t>(i)].socket;
}

int32_t ZRTSocketTable::index_of(const ZRTAddr& addr, uint32_t id) const {
  for (int32_t i = heads_[bucket(addr, id)]; i != kNone; i = records_[static_cast<size_t>(i)].next) {
    const Record& r = records_[static_cast<size_t>(i)];
    // Both the id and the address must match, because different keys can share a bucket.
    if (r.id == id && r.addr == addr) return i;
  }
  return kNone;
}

ZRTSocketTable::Record* ZRTSocketTable::insert(const ZRTAddr& addr, uint32_t id, ZRTSocket* socket) {
  int32_t i;
  // A freed index is reused before a fresh one. The allocation doubles only when every slot has
  // been handed out, for example from 15 to 30.
  if (!free_.empty()) {
    i = free_.back();
    free_.pop_back();
  } else {
    if (used_ == records_.size()) records_.resize(records_.size() * 2);
    i = static_cast<int32_t>(used_++);
  }
  uint32_t b = bucket(addr, id);
  Record& r = records_[static_cast<size_t>(i)];
  r.addr = addr;
  r.id = id;
  r.socket = socket;
  // The new record heads its chain, so find returns the newest entry under a key that was inserted
  // twice.
  r.next = heads_[b];
  heads_[b] = i;
  count_++;
  return &r;
}

ZRTSocket* ZRTSocketTable::remove(const ZRTAddr& addr, uint32_t id) {
  // link points at whichever index refers to the current record (the bucket head or the previous
  // record's next), so unlinking takes one store.
  int32_t* link = &heads_[bucket(addr, id)];
  while (*link != kNone) {
    Record& r = records_[static_cast<size_t>(*link)];
    if (r.id == id && r.addr == addr) {
      int32_t i = *link;
      *link = r.next;
      ZRTSocket* s = r.socket;
      // The slot is cleared and its index is queued for reuse; records_ never shrinks.
      r.socket = nullptr;
      r.next = kNone;
      free_.push_back(i);
      count_--;
      return s;
    }
    link = &r.next;
  }
  return nullptr;
}
