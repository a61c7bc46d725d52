// A node of a folder's entry tree: its sync name and name on disk, its parent
// and children, its entry, the entry hash kept for it, the children hash, the
// stale marks that tell the tree which hashes to bring up to date (and the
// root's mark of held pieces not yet stored), and its links in the tree's
// list of all nodes (order of creation).
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/MemAllocator.h"
#include "files/SyncNodeArray.h"

class SyncFileEntry;

class SyncNode {
 public:
  enum Stale : uint8_t {
    kEntryHashStale = 0x1,
    kChildrenHashStale = 0x2,
    kAvailabilityStale = 0x4,
    // On the root only: an entry's held pieces changed since the folder's
    // database last took the changed entries.
    kHeldPiecesUnsaved = 0x8,
  };

  SyncNode() = default;
  SyncNode(SyncNode* parent_node, BaseAllocator* pool) : parent(parent_node), allocator(pool) {}
  SyncNode(const SyncNode&) = delete;
  SyncNode& operator=(const SyncNode&) = delete;

  SyncNode* parent = nullptr;          // null for the root
  BaseAllocator* allocator = nullptr;  // the tree's; null: the system heap
  char* name = nullptr;                // sync name; the root path for the root
  uint32_t name_length = 0;
  char* name_on_disk = nullptr;    // only where it differs from the name
  SyncFileEntry* entry = nullptr;  // null for the root
  SyncNodeArray<SyncNode> children;
  // The all-nodes list: the root first, then in order of creation. The
  // root's `prev` is the last node (the root itself while it is alone).
  SyncNode* next = nullptr;
  SyncNode* prev = nullptr;
  uint8_t entry_hash[20] = {};
  uint8_t children_hash[20] = {};
  uint8_t flags = kEntryHashStale | kChildrenHashStale | kAvailabilityStale;

  // The entry's hashed content changed: this node's entry hash and every
  // ancestor's children hash are stale, and so is availability up the chain.
  void MarkEntryChanged();
  // On: this node's availability is stale, and so is every ancestor's when
  // the mark is new. Off: clears this node's mark only.
  void SetAvailabilityChanged(bool on);
  // The entry's held pieces changed: the root gets the mark.
  void MarkHeldPiecesChanged();
  // Installs a stored entry hash (no recomputation needed) and marks the
  // ancestors' children hashes stale.
  void SetEntryHash(const uint8_t hash[20]);

  // The node's hash from its cached fields: a leaf's entry hash; the root's
  // children hash; otherwise SHA-1 of entry hash and children hash.
  void GetNodeHash(uint8_t out[20]) const;
  // Brings the stale hashes at and below this node up to date; with a secret
  // the entry hashes are taken over the encrypted entry form.
  void UpdateHashes(const class SyncSecret* secret);
  // Brings this node's own entry hash up to date, nothing else.
  void UpdateEntryHash(const class SyncSecret* secret);

  // A NUL-terminated copy of the text from the allocator (null when the
  // allocator refuses one that long), and its release.
  char* CopyName(const char* text) const;
  void FreeName(char* text) const;
  // Replaces the sync name; false (unchanged) when the name is refused.
  bool SetName(const char* bytes, size_t length);

  // Destroys a tree node with its subtree: the ancestors' hashes become
  // stale, it leaves the all-nodes list, its names and its entry are freed
  // (an entry that names it as its encrypted-tree node belongs to the plain
  // tree and only lets go of it), and its room goes back to the pool.
  static void Destroy(SyncNode* node);
};
