// Which version of a file the object on disk stands for: the type, time, size
// and hash that the local copy (or the placeholder that replaces it in
// selective sync) was made from. Compared with the disk to tell whether the
// user changed the object since this system last wrote it.
#pragma once

#include <cstdint>
#include <cstring>

#include "foundation/templates.h"

class BencEntity;
class SyncFileEntry;
class SyncFileInfo;

struct PlaceholderVersionInfo {
  int32_t type = 0;  // entry type codes: 0 none, 1 file, 2 folder, 3 symlink, 4 empty, 5 stream
  int64_t time = -1;
  int64_t size = -1;
  uint8_t hash[20] = {};  // content hash; SHA-1 of the target for a symlink

  // The empty value.
  PlaceholderVersionInfo() = default;
  PlaceholderVersionInfo(int32_t t, int64_t mtime, int64_t sz, const uint8_t* h);

  bool IsEmpty() const { return type == 0; }
  // "pvi[type:%d s:%Lu mt:%d h:%H]", or "pvi[NULL]" for type 0.
  qstring ToString() const;

  // The entry's stored value when it has one; else, for a downloaded entry,
  // its type, mtime, size and content hash (the target's SHA-1 for a link);
  // else the empty value.
  static PlaceholderVersionInfo FromEntry(const SyncFileEntry& entry);
  // The entry's own version as it stands on disk once put in place, whether
  // or not that was recorded: type, mtime, size, content hash (the target's
  // SHA-1 for a link).
  static PlaceholderVersionInfo OfVersion(const SyncFileEntry& entry);
  // What the disk shows: its type, time and size; a link's target hashed.
  static PlaceholderVersionInfo FromFileInfo(const SyncFileInfo& info);
  static bool MatchesFileInfo(const PlaceholderVersionInfo& value, const SyncFileInfo& info);
  // "pvtime", "pvsize" (default -1), "pvtype" (default 1), "pvhash" (only a
  // 20-byte string, else zero) of an older stored record.
  static PlaceholderVersionInfo FromDict(const BencEntity& dict);

  // Empties an incomplete value and answers false. With `convert_streams`, a
  // file value without a time but with a hash is an older stream record and
  // becomes type 5 first.
  static bool Validate(PlaceholderVersionInfo& value, bool convert_streams);
  // Same type, then by type: folders always equal; files size and time;
  // links hash; empty files time; streams size and hash.
  static bool Equals(const PlaceholderVersionInfo& a, const PlaceholderVersionInfo& b);
  bool operator==(const PlaceholderVersionInfo& o) const { return Equals(*this, o); }
  bool operator!=(const PlaceholderVersionInfo& o) const { return !Equals(*this, o); }

  // Field-by-field identity (the stored record, not the comparison above).
  bool SameFields(const PlaceholderVersionInfo& o) const {
    return type == o.type && time == o.time && size == o.size && memcmp(hash, o.hash, 20) == 0;
  }
};
