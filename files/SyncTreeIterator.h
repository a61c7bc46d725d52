// Walks over an entry tree: pre-order (parents before children, children in
// name order) and post-order (children before their parent). Started at the
// root neither visits the root; started at another node, each visits that
// node and its subtree only. A path walk goes down along the components of
// a logical path instead.
#pragma once

#include <cstdint>
#include <vector>

#include "files/SyncNode.h"
#include "foundation/PathVector.h"

class SyncTreeIterator {
 public:
  // The end position: no node.
  SyncTreeIterator() = default;
  explicit SyncTreeIterator(SyncNode* start);
  static const SyncTreeIterator& End();

  SyncNode* Get() const { return current_; }
  SyncNode* operator*() const { return current_; }
  bool Done() const { return current_ == nullptr; }
  void Next();
  bool operator==(const SyncTreeIterator& o) const { return current_ == o.current_; }

 private:
  SyncNode* start_ = nullptr;
  SyncNode* current_ = nullptr;
  std::vector<uint32_t> indices_;  // the current node's index at each level below the start
};

class DepthFirstIterator {
 public:
  DepthFirstIterator() = default;
  static DepthFirstIterator Begin(SyncNode* start);
  static const DepthFirstIterator& End();

  SyncNode* Get() const { return current_; }
  SyncNode* operator*() const { return current_; }
  bool Done() const { return current_ == nullptr; }
  void next();
  bool operator==(const DepthFirstIterator& o) const { return current_ == o.current_; }

 private:
  // Goes down along first children to a leaf.
  void Descend();

  SyncNode* start_ = nullptr;
  SyncNode* current_ = nullptr;
  std::vector<uint32_t> indices_;
};

// The nodes along a logical path, from the top: the child of the root that
// carries the first component, then the child of that one carrying the next,
// each found by name among its parent's sorted children. For an entry's own
// path these are its ancestors from the top down, then the entry's node; the
// root itself is not visited. The walk ends after the last component, or at
// the first component that has no node.
class PathNodeIterator {
 public:
  // The end position: no node.
  PathNodeIterator() = default;
  PathNodeIterator(SyncNode* root, const PathVector& path);
  static const PathNodeIterator& End();

  SyncNode* Get() const { return current_; }
  SyncNode* operator*() const { return current_; }
  bool Done() const { return current_ == nullptr; }
  void Next();
  bool operator==(const PathNodeIterator& o) const { return current_ == o.current_; }

 private:
  // The child of the current node (or of `from`) named by the component at
  // `depth_`; null when none is.
  void Step(SyncNode* from);

  PathVector path_;
  size_t depth_ = 0;
  SyncNode* current_ = nullptr;
};
