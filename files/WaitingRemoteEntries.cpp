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

namespace {

// The hash comes first at a fixed width: what follows is "source:path".
constexpr size_t kHashChars = 2 * SyncFileEntry::kHashSize;

qstring place_of(const qstring& key) {
  return key.size() > kHashChars ? qstring(key.c_str() + kHashChars, key.size() - kHashChars) : qstring();
}

}  // namespace

void WaitingRemoteEntries::Add(const qstring& key) {
  counts_[key]++;
  places_[place_of(key)]++;
}

void WaitingRemoteEntries::Remove(const qstring& key) {
  auto it = counts_.find(key);
  if (it == counts_.end()) return;
  if (--it->second == 0) counts_.erase(it);
  auto place = places_.find(place_of(key));
  if (place != places_.end() && --place->second == 0) places_.erase(place);
}

bool WaitingRemoteEntries::HasUnder(int32_t source, const qstring& logical_path) const {
  qstring at = string_fmt("%d:", source);
  at += logical_path;
  if (places_.count(at)) return true;
  // Everything below the path sorts together after "path/".
  qstring below = at;
  below += '/';
  auto it = places_.lower_bound(below);
  return it != places_.end() && it->first.size() >= below.size() && it->first.compare(0, below.size(), below) == 0;
}
