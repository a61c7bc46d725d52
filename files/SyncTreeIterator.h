// Walks over an entry tree: pre-order (parents before children, children in
// name order) and post-order (children before their parent). Started at the
// root neither visits the root; started at another node, each visits that
// node and its subtree only.
#pragma once

#include <cstdint>
#include <vector>

#include "files/SyncNode.h"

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
