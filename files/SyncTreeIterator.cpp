// Pre-order, post-order and path walks over an entry tree (see
// SyncTreeIterator.h).
#include "files/SyncTreeIterator.h"

// Started below the root, the walk begins on `start` itself with an empty index stack. Started at
// the root, it begins on the root's first child with index 0. A root without children leaves
// `current_` null, so the iterator is already done.
SyncTreeIterator::SyncTreeIterator(SyncNode* start) : start_(start) {
  if (!start) return;
  if (start->parent) {
    current_ = start;
  } else if (start->children.size() > 0) {
    // The root itself is not visited.
    current_ = start->children[0];
    indices_.push_back(0);
  }
}

// Equality compares only `current_`, so any finished iterator equals this shared end value.
const SyncTreeIterator& SyncTreeIterator::End() {
  static const SyncTreeIterator end;
  return end;
}

void SyncTreeIterator::Next() {
  if (!current_) return;
  if (current_->children.size() > 0) {
    indices_.push_back(0);
    current_ = current_->children[0];
    return;
  }
  // Climb while the node is its parent's last child, then go to the next sibling.
  while (current_ != start_ && !indices_.empty()) {
    SyncNode* parent = current_->parent;
    // `indices_.back()` is the current node's position among its parent's children.
    uint32_t next = indices_.back() + 1;
    if (next < parent->children.size()) {
      indices_.back() = next;
      current_ = parent->children[next];
      return;
    }
    indices_.pop_back();
    current_ = parent;
  }
  current_ = nullptr;
}

DepthFirstIterator DepthFirstIterator::Begin(SyncNode* start) {
  DepthFirstIterator it;
  it.start_ = start;
  it.current_ = start;
  if (!start) return it;
  // The first post-order node is the leftmost leaf.
  it.Descend();
  if (it.current_ == start && !start->parent) it.current_ = nullptr;  // a lone root
  return it;
}

const DepthFirstIterator& DepthFirstIterator::End() {
  static const DepthFirstIterator end;
  return end;
}

void DepthFirstIterator::Descend() {
  while (current_->children.size() > 0) {
    indices_.push_back(0);
    current_ = current_->children[0];
  }
}

void DepthFirstIterator::next() {
  if (!current_) return;
  // The start node comes last in post-order, so reaching it ends the walk.
  if (current_ == start_ || indices_.empty()) {
    current_ = nullptr;
    return;
  }
  SyncNode* parent = current_->parent;
  uint32_t next = indices_.back() + 1;
  // A next sibling's subtree comes before the sibling itself, so the walk descends to that
  // subtree's leftmost leaf. Without a sibling, the parent follows its last child.
  if (next < parent->children.size()) {
    indices_.back() = next;
    current_ = parent->children[next];
    Descend();
    return;
  }
  indices_.pop_back();
  current_ = parent;
  // The root is never visited.
  if (current_ == start_ && !start_->parent) current_ = nullptr;
}

PathNodeIterator::PathNodeIterator(SyncNode* root, const PathVector& path) : path_(path) {
  if (root) Step(root);
}

const PathNodeIterator& PathNodeIterator::End() {
  static const PathNodeIterator end;
  return end;
}

void PathNodeIterator::Next() {
  if (!current_) return;
  depth_++;
  Step(current_);
}

void PathNodeIterator::Step(SyncNode* from) {
  current_ = nullptr;
  // A depth past the last component ends the walk. `Find` returning an index at or past the size
  // means no child has that name.
  if (depth_ >= path_.size()) return;
  const qstring& name = path_[depth_];
  const uint32_t i = from->children.Find(name.data(), name.size());
  if (i < from->children.size()) current_ = from->children[i];
}
