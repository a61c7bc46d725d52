// A node of a folder's entry tree as far as a file entry reaches into it: the
// node's sync name and name on disk, its parent, its entry, the entry hash kept
// for it and the stale marks that tell the tree which hashes to bring up to
// date. The tree itself (children, placement, walks, hashing) builds on this.
#pragma once

#include <cstddef>
#include <cstdint>

class SyncFileEntry;

// Where a tree takes the memory of its nodes, names and entries.
class BaseAllocator {
 public:
  virtual ~BaseAllocator() = default;
  virtual void* Alloc(size_t size) = 0;
  virtual void* Realloc(void* block, size_t size) = 0;
  virtual void Free(void* block) = 0;
};

class SyncNode {
 public:
  enum Stale : uint8_t {
    kEntryHashStale = 0x1,
    kChildrenHashStale = 0x2,
    kAvailabilityStale = 0x4,
  };

  SyncNode* parent = nullptr;           // null for the root
  BaseAllocator* allocator = nullptr;   // the tree's; null: the system heap
  char* name = nullptr;                 // sync name; the root path for the root
  char* name_on_disk = nullptr;         // only where it differs from the name
  SyncFileEntry* entry = nullptr;       // null for the root
  uint8_t entry_hash[20] = {};
  uint8_t children_hash[20] = {};
  uint8_t flags = kEntryHashStale | kChildrenHashStale | kAvailabilityStale;

  // The entry's hashed content changed: this node's entry hash and every
  // ancestor's children hash are stale, and so is availability up the chain.
  void MarkEntryChanged();
  // On: this node's availability is stale, and so is every ancestor's when
  // the mark is new. Off: clears this node's mark only.
  void SetAvailabilityChanged(bool on);
  // Installs a stored entry hash (no recomputation needed) and marks the
  // ancestors' children hashes stale.
  void SetEntryHash(const uint8_t hash[20]);

  // A NUL-terminated copy of the text from the allocator, and its release.
  char* CopyName(const char* text) const;
  void FreeName(char* text) const;
};
