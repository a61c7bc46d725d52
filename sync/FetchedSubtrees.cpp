// Subtrees fetched whole from a peer (see FetchedSubtrees.h).
#include "sync/FetchedSubtrees.h"

void FetchedSubtrees::Record(const qstring& path, const Hash& hash, int64_t seconds) {
  // The map is emptied whole when it is full and `path` is new: at 100000 entries a new path
  // leaves one record. Updating a path already present never clears.
  if (records_.size() >= kMaxRecords && !records_.count(path)) records_.clear();
  records_[path] = Entry{hash, seconds};
}

bool FetchedSubtrees::Covers(const qstring& path, const Hash& hash) const {
  auto it = records_.find(path);
  return it != records_.end() && it->second.hash == hash;
}

bool FetchedSubtrees::CoversSince(const qstring& path, const Hash& hash, int64_t since) const {
  auto it = records_.find(path);
  // A record made with the default `seconds` of 0 passes only when `since` is 0 or less.
  return it != records_.end() && it->second.hash == hash && it->second.seconds >= since;
}
