// Placeholder version information: construction from an entry or an older
// stored record, validation, comparison and its text (see
// PlaceholderVersionInfo.h).
#include "files/PlaceholderVersionInfo.h"

#include "files/SyncFileEntry.h"
#include "foundation/bencoding.h"
#include "foundation/hashes.h"
#include "foundation/strfmt.h"

PlaceholderVersionInfo::PlaceholderVersionInfo(int32_t t, int64_t mtime, int64_t sz, const uint8_t* h)
    : type(t), time(mtime), size(sz) {
  // A null hash leaves the member's all-zero initial value.
  if (h) memcpy(hash, h, sizeof hash);
}

qstring PlaceholderVersionInfo::ToString() const {
  if (type == 0) return qstring("pvi[NULL]");
  // The time is cut to 32 bits for the text only; the stored value keeps all 64.
  return string_fmt("pvi[type:%d s:%Lu mt:%d h:%H]", type, size, static_cast<int32_t>(time), hash);
}

PlaceholderVersionInfo PlaceholderVersionInfo::FromEntry(const SyncFileEntry& entry) {
  const PlaceholderVersionInfo& stored = entry.GetPlaceholderInfo();
  // A recorded value is returned as it is, even when the entry's current fields differ.
  if (stored.type != 0) return stored;
  if (!entry.IsDownloaded()) return PlaceholderVersionInfo();
  return OfVersion(entry);
}

PlaceholderVersionInfo PlaceholderVersionInfo::OfVersion(const SyncFileEntry& entry) {
  PlaceholderVersionInfo v(entry.GetType(), entry.GetMTime(), static_cast<int64_t>(entry.GetSize()),
                           entry.GetFileHash());
  // The entry's content hash is replaced for a link, so two link values compare by their targets.
  if (entry.GetType() == SyncFileEntry::kSymlink) {
    SHA1Hasher sha;
    sha.update(entry.GetLinkContent().data(), entry.GetLinkContent().size());
    memcpy(v.hash, sha.finish(), sizeof v.hash);
  }
  return v;
}

PlaceholderVersionInfo PlaceholderVersionInfo::FromDict(const BencEntity& dict) {
  PlaceholderVersionInfo v;
  auto number = [&](const char* key, int64_t def) {
    // A missing key, a value that is not an integer or a record that is not a dictionary all give
    // the default.
    const BencEntity* e = dict.is_dict() ? dict.find(key) : nullptr;
    return e && e->is_int() ? e->as_int64() : def;
  };
  v.time = number("pvtime", -1);
  v.size = number("pvsize", -1);
  v.type = static_cast<int32_t>(number("pvtype", 1));
  const BencEntity* h = dict.is_dict() ? dict.find("pvhash") : nullptr;
  size_t n = 0;
  const char* bytes = h ? h->get_bytes(&n) : nullptr;
  if (bytes && n == sizeof v.hash) memcpy(v.hash, bytes, sizeof v.hash);
  return v;
}

bool PlaceholderVersionInfo::Validate(PlaceholderVersionInfo& value, bool convert_streams) {
  bool zero_hash = true;
  for (uint8_t b : value.hash) zero_hash = zero_hash && b == 0;
  // Example: {type 1, time -1, size 300, nonzero hash} with convert_streams becomes type 5 and
  // stays, its size being known; without it the value stays type 1, lacks a time and is emptied.
  if (convert_streams && value.type == 1 && value.time == -1 && !zero_hash) value.type = 5;
  // Types other than 1 and 5 always count as complete.
  bool complete = true;
  if (value.type == 5) complete = value.size != -1;
  if (value.type == 1) complete = value.time != -1 && value.size != -1;
  // An incomplete value becomes the empty value, type 0, which Equals finds equal only to another
  // empty value.
  if (!complete) value = PlaceholderVersionInfo();
  return complete;
}

bool PlaceholderVersionInfo::Equals(const PlaceholderVersionInfo& a, const PlaceholderVersionInfo& b) {
  // Types are compared first, so the switch on a's type also holds for b.
  if (a.type != b.type) return false;
  const bool same_hash = memcmp(a.hash, b.hash, sizeof a.hash) == 0;
  switch (a.type) {
    case 0:
    case 2: return true;
    case 1: return a.size == b.size && a.time == b.time;
    case 3: return same_hash;
    case 4: return a.time == b.time;
    case 5: return a.size == b.size && same_hash;
    default:
      // Only stored records can carry another type; they compare unequal so
      // the object is checked again rather than the process stopped.
      assert_failed(__FILE__, __LINE__);
      return false;
  }
}
