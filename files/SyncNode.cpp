// Stale marks and name storage of entry-tree nodes (see SyncNode.h).
#include "files/SyncNode.h"

#include <cstdlib>
#include <cstring>

namespace {

void mark_ancestors(SyncNode* node, uint8_t bits) {
  for (SyncNode* p = node->parent; p; p = p->parent) p->flags |= bits;
}

}  // namespace

void SyncNode::MarkEntryChanged() {
  const uint8_t mine = kEntryHashStale | kAvailabilityStale;
  if ((flags & mine) == mine) return;
  flags |= mine;
  mark_ancestors(this, kChildrenHashStale | kAvailabilityStale);
}

void SyncNode::SetAvailabilityChanged(bool on) {
  if (!on) {
    flags &= static_cast<uint8_t>(~kAvailabilityStale);
    return;
  }
  if (flags & kAvailabilityStale) return;
  flags |= kAvailabilityStale;
  mark_ancestors(this, kAvailabilityStale);
}

void SyncNode::SetEntryHash(const uint8_t hash[20]) {
  memcpy(entry_hash, hash, sizeof entry_hash);
  flags = static_cast<uint8_t>((flags & ~kEntryHashStale) | kAvailabilityStale);
  mark_ancestors(this, kChildrenHashStale | kAvailabilityStale);
}

char* SyncNode::CopyName(const char* text) const {
  size_t n = text ? strlen(text) : 0;
  char* copy = static_cast<char*>(allocator ? allocator->Alloc(n + 1) : malloc(n + 1));
  if (!copy) abort();  // out of memory: nothing sensible can go on
  if (n) memcpy(copy, text, n);
  copy[n] = 0;
  return copy;
}

void SyncNode::FreeName(char* text) const {
  if (!text) return;
  if (allocator)
    allocator->Free(text);
  else
    free(text);
}
