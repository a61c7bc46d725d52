// The building blocks of the folder trees (the entry tree and the archive's
// record tree): nodes named by one path component, each holding its children
// in an array sorted by name, and a tree that owns its root and the pool its
// nodes, names and records come from. Names compare as unsigned bytes, the
// shorter name first when one begins the other; no case folding, no Unicode
// normalisation at this level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "files/MemAllocator.h"
#include "files/PathSpans.h"
#include "foundation/templates.h"

// <0, 0 or >0 as a comes before, equals or comes after b.
inline int compare_node_names(const char* a, size_t a_length, const char* b, size_t b_length) {
  int c = memcmp(a, b, a_length < b_length ? a_length : b_length);
  if (c != 0) return c;
  return a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
}

// The children of a node of type N, sorted by name, never two equal names.
// The array grows by 16 slots and is never shrunk. N has `name`,
// `name_length` and a static `Destroy` that destroys a node with its subtree.
template <typename N>
class SyncNodeArray {
 public:
  using Node = N;
  static constexpr uint32_t kGrowth = 16;

  SyncNodeArray() = default;
  ~SyncNodeArray() { free(items_); }
  SyncNodeArray(const SyncNodeArray&) = delete;
  SyncNodeArray& operator=(const SyncNodeArray&) = delete;

  uint32_t size() const { return count_; }
  uint32_t capacity() const { return capacity_; }
  Node* operator[](uint32_t i) const { return items_[i]; }

  // The first index whose name is not less than the name.
  uint32_t LowerBound(const char* name, size_t length) const {
    uint32_t low = 0, high = count_;
    while (low < high) {
      uint32_t middle = low + (high - low) / 2;
      if (compare_node_names(name, length, items_[middle]->name, items_[middle]->name_length) <= 0)
        high = middle;
      else
        low = middle + 1;
    }
    return high;
  }
  // The index of the child with exactly this name, or the count.
  uint32_t Find(const char* name, size_t length) const {
    if (count_ == 0) return 0;
    if (compare_node_names(items_[0]->name, items_[0]->name_length, name, length) > 0 ||
        compare_node_names(items_[count_ - 1]->name, items_[count_ - 1]->name_length, name, length) < 0)
      return count_;
    uint32_t i = LowerBound(name, length);
    return i < count_ && compare_node_names(items_[i]->name, items_[i]->name_length, name, length) == 0 ? i : count_;
  }
  // Inserts in name order and answers the index; a child of the same name is
  // a failed check: its index is answered and nothing is inserted.
  uint32_t Insert(Node* node) {
    if (count_ == capacity_) {
      Node** grown = static_cast<Node**>(realloc(items_, (capacity_ + kGrowth) * sizeof(Node*)));
      qv_assert_fatal(grown != nullptr);
      items_ = grown;
      capacity_ += kGrowth;
    }
    uint32_t i = LowerBound(node->name, node->name_length);
    if (i < count_ && compare_node_names(items_[i]->name, items_[i]->name_length, node->name, node->name_length) == 0) {
      qv_assert(!"duplicate node name");
      return i;
    }
    memmove(items_ + i + 1, items_ + i, (count_ - i) * sizeof(Node*));
    items_[i] = node;
    count_++;
    return i;
  }
  // Destroys the child with its subtree and closes the gap.
  void RemoveAt(uint32_t i) {
    if (i >= count_) {
      qv_assert(i < count_);
      return;
    }
    Node* child = items_[i];
    memmove(items_ + i, items_ + i + 1, (count_ - i - 1) * sizeof(Node*));
    count_--;
    Node::Destroy(child);
  }
  // Destroys every child (the node itself is going away).
  void DestroyAll() {
    while (count_ > 0) Node::Destroy(items_[--count_]);
  }

 private:
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
  Node** items_ = nullptr;
};

// A node: its name (from the tree's pool), an optional name on disk where it
// differs, its children and the record it holds. A node owns its children
// and its record; both are destroyed with it.
template <typename E>
class SyncNodeBase {
 public:
  SyncNodeBase(SyncNodeBase* parent_node, BaseAllocator* pool) : parent(parent_node), allocator(pool) {}
  virtual ~SyncNodeBase() {
    children.DestroyAll();
    if (entry) {
      entry->~E();
      allocator->Free(entry);
      entry = nullptr;
    }
    allocator->Free(name);
    allocator->Free(disk_name);
  }
  SyncNodeBase(const SyncNodeBase&) = delete;
  SyncNodeBase& operator=(const SyncNodeBase&) = delete;

  // Destroys a node taken from its tree's pool and gives its room back.
  static void Destroy(SyncNodeBase* node) {
    BaseAllocator* pool = node->allocator;
    node->~SyncNodeBase();
    pool->Free(node);
  }

  // Replaces the name by a copy from the pool; false (the name unchanged)
  // when the pool refuses a name that long.
  bool SetName(const char* bytes, size_t length) {
    char* copy = CopyText(bytes, length);
    if (!copy) return false;
    allocator->Free(name);
    name = copy;
    name_length = static_cast<uint32_t>(length);
    return true;
  }
  // The same for the name on disk; an empty text clears it.
  bool SetDiskName(const char* bytes, size_t length) {
    char* copy = length ? CopyText(bytes, length) : nullptr;
    if (length && !copy) return false;
    allocator->Free(disk_name);
    disk_name = copy;
    return true;
  }
  // The names from the root's down to this node's, joined by "/".
  qstring GetPath() const {
    std::vector<const SyncNodeBase*> chain;
    for (const SyncNodeBase* n = this; n; n = n->parent) chain.push_back(n);
    qstring out;
    for (size_t i = chain.size(); i-- > 0;) {
      if (i + 1 != chain.size()) out += '/';
      out.append(chain[i]->name, chain[i]->name_length);
    }
    return out;
  }
  // The names below the root down to this node, joined by "/".
  qstring GetRelativePath() const {
    std::vector<const SyncNodeBase*> chain;
    for (const SyncNodeBase* n = this; n && n->parent; n = n->parent) chain.push_back(n);
    qstring out;
    for (size_t i = chain.size(); i-- > 0;) {
      out.append(chain[i]->name, chain[i]->name_length);
      if (i) out += '/';
    }
    return out;
  }

  SyncNodeBase* parent;
  SyncNodeArray<SyncNodeBase> children;
  BaseAllocator* allocator;
  char* name = nullptr;
  uint32_t name_length = 0;
  char* disk_name = nullptr;
  E* entry = nullptr;

 private:
  char* CopyText(const char* bytes, size_t length) {
    char* copy = static_cast<char*>(allocator->Alloc(length + 1));
    if (!copy) return nullptr;
    memcpy(copy, bytes, length);
    copy[length] = 0;
    return copy;
  }
};

// A tree of nodes of type N (SyncNodeBase<E> or a class derived from it):
// owns its root and its pool.
template <typename E, typename N = SyncNodeBase<E>>
class SyncTree {
 public:
  using Node = N;

  explicit SyncTree(std::unique_ptr<ChunkAllocator> pool) : allocator_(std::move(pool)) {}
  virtual ~SyncTree() {
    // The chunks go back at once; freeing block by block is wasted work.
    allocator_->SetReleasing(true);
    if (root_) N::Destroy(root_);
  }
  SyncTree(const SyncTree&) = delete;
  SyncTree& operator=(const SyncTree&) = delete;

  N* GetRoot() const { return root_; }
  ChunkAllocator* GetAllocator() const { return allocator_.get(); }

  // Removes the node with its whole subtree and destroys them. The root is
  // never removed.
  virtual void RemoveNode(N* node) {
    if (!node || !node->parent) {
      qv_assert(node && node->parent);
      return;
    }
    auto& siblings = node->parent->children;
    uint32_t i = siblings.Find(node->name, node->name_length);
    if (i == siblings.size()) {
      qv_assert(!"node missing from its parent");
      return;
    }
    siblings.RemoveAt(i);
  }

  // The child of `parent` with this name, or null.
  N* FindChild(const N* parent, const char* name, size_t length) const {
    uint32_t i = parent->children.Find(name, length);
    return i == parent->children.size() ? nullptr : static_cast<N*>(parent->children[i]);
  }
  // The node at the components below the root, or null.
  N* FindNode(const NameSpan* components, size_t count) const {
    N* node = root_;
    for (size_t i = 0; node && i < count; i++) node = FindChild(node, components[i].bytes, components[i].length);
    return node;
  }
  N* FindNode(const PathVector& components) const {
    PathSpans spans(components);
    return FindNode(spans.data(), spans.size());
  }

 protected:
  // A new node from the pool, named and inserted below `parent` (a child of
  // that name already there is answered instead); null when the pool refuses
  // the name.
  template <typename... A>
  N* CreateNode(N* parent, const char* name, size_t length, A&&... args) {
    void* room = allocator_->Alloc(sizeof(N));
    if (!room) return nullptr;
    N* node = new (room) N(parent, allocator_.get(), std::forward<A>(args)...);
    if (!node->SetName(name, length)) {
      N::Destroy(node);
      return nullptr;
    }
    if (parent) {
      N* placed = static_cast<N*>(parent->children[parent->children.Insert(node)]);
      if (placed != node) {
        // A child of that name exists already: that one stands.
        N::Destroy(node);
        return placed;
      }
    }
    return node;
  }
  void SetRoot(N* root) { root_ = root; }

 private:
  std::unique_ptr<ChunkAllocator> allocator_;
  N* root_ = nullptr;
};
