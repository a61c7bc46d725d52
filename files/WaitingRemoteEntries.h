// The versions of entries received from peers whose remote entry jobs still
// wait in the files controller's queue. Until such a job has run, the tree
// does not hold the version, so a later merge finds the path different and
// is sent the same version again: it is recognised here and dropped instead
// of being checked and queued a second time.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>

#include "foundation/templates.h"

class SyncFileEntry;

class WaitingRemoteEntries {
 public:
  // The version as received from the peer at availability index `source`
  // (the peer matters: its job records what that peer holds).
  static qstring KeyOf(const SyncFileEntry& entry, int32_t source);

  void Add(const qstring& key);
  void Remove(const qstring& key);
  bool Contains(const qstring& key) const { return counts_.count(key) != 0; }
  size_t Size() const { return counts_.size(); }
  // Whether a version from the peer at `source` waits at the logical path
  // or below it.
  bool HasUnder(int32_t source, const qstring& logical_path) const;

 private:
  std::unordered_map<qstring, uint32_t> counts_;
  // The keys without their version part ("source:path"), in order.
  std::map<qstring, uint32_t> places_;
};
