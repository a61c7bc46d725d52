// Received versions still waiting for their jobs (see WaitingRemoteEntries.h).
#include "files/WaitingRemoteEntries.h"

#include "files/SyncFileEntry.h"
#include "foundation/codecs.h"
#include "foundation/strfmt.h"

qstring WaitingRemoteEntries::KeyOf(const SyncFileEntry& entry, int32_t source) {
  uint8_t hash[SyncFileEntry::kHashSize];
  entry.GetEntryHash(hash);
  // Fixed-width hash and a terminated number first: no path can make two
  // versions share a key.
  qstring key = hex_encode(hash, sizeof hash);
  key += string_fmt("%d:", source);
  key += entry.GetLogicalPath();
  return key;
}

void WaitingRemoteEntries::Add(const qstring& key) { counts_[key]++; }

void WaitingRemoteEntries::Remove(const qstring& key) {
  auto it = counts_.find(key);
  if (it == counts_.end()) return;
  if (--it->second == 0) counts_.erase(it);
}
