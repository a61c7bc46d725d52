// The walk down an entry's path (see PathNodeIterator.h).
#include "files/PathNodeIterator.h"

#include "files/SyncFileEntryTree.h"
#include "files/SyncNode.h"

PathNodeIterator::PathNodeIterator(const SyncFileEntryTree& tree, const PathVector& path) : path_(path) {
  // The walk starts at the first component's node. An empty path or a missing first node leaves
  // the iterator done at once.
  node_ = Child(tree.GetRoot());
}

SyncNode* PathNodeIterator::Child(SyncNode* parent) const {
  if (!parent || index_ >= path_.tokens.size()) return nullptr;
  const qstring& name = path_.tokens[index_];
  uint32_t i = parent->children.Find(name.c_str(), name.size());
  // Find gives an index at or past the end when no child carries the name.
  return i < parent->children.size() ? parent->children[i] : nullptr;
}

void PathNodeIterator::Next() {
  if (!node_) return;
  index_++;
  node_ = Child(node_);
}
