// The subtrees a merge fetched whole from one peer (absent from this side's
// tree), each with the peer's node hash at the time. Their versions wait in
// the files controller's queue before they reach the tree, so the next merge
// finds the subtree absent again; while the peer's hash is the same and some
// of those versions still wait, asking again could only bring copies.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "foundation/templates.h"

class FetchedSubtrees {
 public:
  using Hash = std::array<uint8_t, 20>;
  // More records than this are not kept (each is only a saving).
  static constexpr size_t kMaxRecords = 100000;

  // `path`: the tree path ("/a/b") fetched at the peer's node hash.
  void Record(const qstring& path, const Hash& hash);
  // Whether `path` was fetched at this very hash.
  bool Covers(const qstring& path, const Hash& hash) const;
  void Forget(const qstring& path) { records_.erase(path); }
  size_t Size() const { return records_.size(); }

 private:
  std::map<qstring, Hash> records_;
};
