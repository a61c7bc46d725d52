// Subtrees fetched whole from a peer (see FetchedSubtrees.h).
#include "sync/FetchedSubtrees.h"

void FetchedSubtrees::Record(const qstring& path, const Hash& hash) {
  if (records_.size() >= kMaxRecords && !records_.count(path)) records_.clear();
  records_[path] = hash;
}

bool FetchedSubtrees::Covers(const qstring& path, const Hash& hash) const {
  auto it = records_.find(path);
  return it != records_.end() && it->second == hash;
}
