// The entry copy of a transfer (see EntryTorrentCopy.h).
#include "files/EntryTorrentCopy.h"

#include "files/EntryStoragePaths.h"
#include "files/PlaceholderVersionInfo.h"

// The copy is taken now, so later changes to the live entry are not seen through it.
EntryTorrentCopy::EntryTorrentCopy(SyncFileEntry* live) : copy_(*live), ref_(live) {}

EntryTorrentCopy::EntryTorrentCopy(const EntryTorrentCopy& other)
    : copy_(other.copy_), ref_(other.ref_), detached_(other.detached_.load()) {}

SyncFileEntry* EntryTorrentCopy::GetLiveEntry() const {
  // The flag is checked before the reference. This way a removed transfer reaches no entry even
  // while the reference still holds.
  if (detached_.load()) return nullptr;
  return ref_.Get();
}

std::unique_ptr<TorrentEntry> EntryTorrentCopy::Clone() const { return std::make_unique<EntryTorrentCopy>(*this); }

qstring EntryTorrentCopy::GetNameOnDisk() const {
  // An empty string when the entry has no name on disk of its own. The entry's GetNameOnDisk would
  // fall back to the sync name instead.
  const char* name = copy_.GetStoredNameOnDisk();
  return qstring(name ? name : "");
}

const uint8_t* EntryTorrentCopy::GetHaveBitfield(size_t* length) const {
  const Vector<uint8_t>& bits = copy_.GetHaveBitfield();
  *length = static_cast<size_t>(bits.size());
  // An empty bitfield gives a null pointer with length zero.
  return bits.empty() ? nullptr : bits.begin();
}

StoragePaths EntryTorrentCopy::GetStoragePaths() const { return StoragePathsOf(copy_); }

qstring EntryTorrentCopy::DescribeVersion() const {
  // The version the disk is compared with (as IsModifiedOnDisk reads it).
  PlaceholderVersionInfo recorded =
      copy_.IsDownloaded() ? PlaceholderVersionInfo::FromEntry(copy_) : copy_.GetPlaceholderInfo();
  return recorded.ToString();
}

qstring EntryTorrentCopy::DescribeVersion(const SyncFileInfo& info) const {
  return PlaceholderVersionInfo::FromFileInfo(info).ToString();
}

bool EntryTorrentCopy::WriteAttributesTo(const char* path) const { return copy_.WriteAttributesToDisk(path, false); }
