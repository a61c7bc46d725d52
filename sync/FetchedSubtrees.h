// The subtrees a merge fetched whole from one peer (absent from this side's
// tree), each with the peer's node hash at the time. Their versions wait in
// the files controller's queue before they reach the tree, so the next merge
// finds the subtree absent again; while the peer's hash is the same and some
// of those versions still wait, asking again could only bring copies. The
// same record, with the time of each, keeps the subtrees this side pushed
// whole to the peer at its own node hash: the peer's queue holds them for a
// while in the same way.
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

  // `path`: the tree path ("/a/b") fetched (or pushed) at `hash`, at
  // `seconds`.
  void Record(const qstring& path, const Hash& hash, int64_t seconds = 0);
  // Whether `path` was fetched at this very hash.
  bool Covers(const qstring& path, const Hash& hash) const;
  // The same, recorded at `since` or later.
  bool CoversSince(const qstring& path, const Hash& hash, int64_t since) const;
  void Forget(const qstring& path) { records_.erase(path); }
  void Clear() { records_.clear(); }
  size_t Size() const { return records_.size(); }

 private:
  struct Entry {
    Hash hash;
    int64_t seconds;
  };
  std::map<qstring, Entry> records_;
};
