// Walks the tree nodes along an entry's logical path from the top: the
// entry's ancestors from the top down, then the entry's own node; the root
// is not visited. It ends after the last component, or as soon as a
// component has no node.
#pragma once

#include <cstddef>

#include "foundation/PathVector.h"

class SyncFileEntryTree;
class SyncNode;

class PathNodeIterator {
 public:
  PathNodeIterator(const SyncFileEntryTree& tree, const PathVector& path);

  bool Done() const { return node_ == nullptr; }
  SyncNode* Get() const { return node_; }
  void Next();

 private:
  // The child of `parent` carrying the component at index_, or null.
  SyncNode* Child(SyncNode* parent) const;

  PathVector path_;
  size_t index_ = 0;
  SyncNode* node_ = nullptr;
};
