// Entry-tree nodes: stale marks, the node hash and its recomputation along
// stale paths, name storage, and destruction (see SyncNode.h).
#include "files/SyncNode.h"

#include <cstdlib>
#include <cstring>

#include "crypto/SyncSecret.h"
#include "files/SyncFileEntry.h"
#include "foundation/hashes.h"

namespace {

void mark_ancestors(SyncNode* node, uint8_t bits) {
  for (SyncNode* p = node->parent; p; p = p->parent) p->flags |= bits;
}

}  // namespace

void SyncNode::MarkEntryChanged() {
  // A node is made stale (a new one is born so) without its ancestors
  // knowing: they are marked whatever this node's own flags say.
  flags |= kEntryHashStale | kAvailabilityStale;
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

void SyncNode::MarkHeldPiecesChanged() {
  SyncNode* root = this;
  while (root->parent) root = root->parent;
  root->flags |= kHeldPiecesUnsaved;
}

void SyncNode::SetEntryHash(const uint8_t hash[20]) {
  memcpy(entry_hash, hash, sizeof entry_hash);
  flags = static_cast<uint8_t>((flags & ~kEntryHashStale) | kAvailabilityStale);
  mark_ancestors(this, kChildrenHashStale | kAvailabilityStale);
}

void SyncNode::GetNodeHash(uint8_t out[20]) const {
  if (children.size() == 0) {
    memcpy(out, entry_hash, 20);
  } else if (!parent) {
    memcpy(out, children_hash, 20);
  } else {
    SHA1Hasher h;
    h.update(entry_hash, 20);
    h.update(children_hash, 20);
    memcpy(out, h.finish(), 20);
  }
}

void SyncNode::UpdateHashes(const SyncSecret* secret) {
  if (!(flags & (kEntryHashStale | kChildrenHashStale))) return;
  if (flags & kChildrenHashStale) {
    SHA1Hasher h;
    uint8_t child_hash[20];
    for (uint32_t i = 0; i < children.size(); i++) {
      children[i]->UpdateHashes(secret);
      children[i]->GetNodeHash(child_hash);
      h.update(child_hash, 20);
    }
    memcpy(children_hash, h.finish(), 20);
    flags &= static_cast<uint8_t>(~kChildrenHashStale);
  }
  UpdateEntryHash(secret);
}

void SyncNode::UpdateEntryHash(const SyncSecret* secret) {
  if (!entry || !(flags & kEntryHashStale)) return;
  if (secret)
    entry->GetEncryptedEntryHash(*secret, entry_hash);
  else
    entry->GetEntryHash(entry_hash);
  flags &= static_cast<uint8_t>(~kEntryHashStale);
}

char* SyncNode::CopyName(const char* text) const {
  size_t n = text ? strlen(text) : 0;
  char* copy = static_cast<char*>(allocator ? allocator->Alloc(n + 1) : malloc(n + 1));
  if (!copy) {
    // The pool refuses names it cannot hold; the system heap running out
    // leaves nothing sensible to do.
    if (allocator) return nullptr;
    abort();
  }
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

bool SyncNode::SetName(const char* bytes, size_t length) {
  char* copy = static_cast<char*>(allocator ? allocator->Alloc(length + 1) : malloc(length + 1));
  if (!copy) return false;
  memcpy(copy, bytes, length);
  copy[length] = 0;
  FreeName(name);
  name = copy;
  name_length = static_cast<uint32_t>(length);
  return true;
}

void SyncNode::Destroy(SyncNode* node) {
  node->MarkEntryChanged();
  node->children.DestroyAll();
  if (node->prev) {
    node->prev->next = node->next;
    if (node->next) {
      node->next->prev = node->prev;
    } else {
      SyncNode* root = node;
      while (root->parent) root = root->parent;
      root->prev = node->prev;
    }
  }
  node->FreeName(node->name);
  node->FreeName(node->name_on_disk);
  if (SyncFileEntry* entry = node->entry) {
    if (entry->GetEncryptedNode() == node) {
      // The entry belongs to the plain tree: it only stops pointing here.
      entry->SetEncryptedNode(nullptr);
    } else {
      // An encrypted-tree node that still refers to this entry must not be
      // left pointing at freed memory.
      if (SyncNode* encrypted = entry->GetEncryptedNode()) encrypted->entry = nullptr;
      entry->~SyncFileEntry();
      if (node->allocator)
        node->allocator->Free(entry);
      else
        free(entry);
    }
  }
  BaseAllocator* pool = node->allocator;
  node->~SyncNode();
  if (pool)
    pool->Free(node);
  else
    free(node);
}
