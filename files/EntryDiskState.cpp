// A file entry against the disk: taking attributes from a snapshot of the
// path, telling whether the user changed the object since this system last
// wrote it, writing times and permissions back after a download, and handles
// on the entry's object.
#include <cerrno>
#include <cstring>

#include "files/PlaceholderNames.h"
#include "files/SyncFileEntry.h"
#include "files/SyncNode.h"
#include "foundation/FileUtil.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"
#include "transfer/SyncFileInfo.h"
#include "transfer/SyncHandle.h"

namespace {

constexpr uint32_t kLogFiles = 0x2;
// Attribute values passed to set_file_attributes for a plain file and for an executable one.
constexpr uint32_t kAttributeNormal = 128;
constexpr uint32_t kAttributeExecutable = 136;

}  // namespace

// Takes type, modification time and size from the snapshot with no hash. For a symlink the hash is
// the SHA-1 of the target, so a link pointed elsewhere differs even when time and size match.
PlaceholderVersionInfo PlaceholderVersionInfo::FromFileInfo(const SyncFileInfo& info) {
  PlaceholderVersionInfo v(info.GetEntryType(), info.GetModificationTime(), info.GetSize(), nullptr);
  if (v.type == SyncFileEntry::kSymlink) {
    SHA1Hasher sha;
    sha.update(info.link_target.data(), info.link_target.size());
    memcpy(v.hash, sha.finish(), sizeof v.hash);
  }
  return v;
}

bool PlaceholderVersionInfo::MatchesFileInfo(const PlaceholderVersionInfo& value, const SyncFileInfo& info) {
  return Equals(value, FromFileInfo(info));
}

// Streams are left as they are. Folders get 0755 and other types 0644, except executable files and
// empty files, which get 0755. The entry is marked dirty and its nodes changed so the new values
// are stored and shared.
void SyncFileEntry::UpdateFromFileInfo(const SyncFileInfo& info) {
  const int type = GetType();
  if (type == kStream) return;
  mtime_ = info.GetModificationTime();
  qv_assert(mtime_ != -1);
  perm_ = type == kFolder ? 0755 : 0644;
  if ((type == kFile || type == kEmpty) && info.IsExecutable()) perm_ = 0755;
  file_id_ = info.GetFileId();
  SetDirty();
  if (type == kSymlink) link_content_ = info.link_target;
  MarkNodesChanged();
}

// Checks run in a fixed order. The kChangedOnDisk flag always wins, and streams never count as
// modified. A placeholder counts as modified only once its file is gone. Otherwise the snapshot is
// compared with the entry's own version when it is downloaded, or with pvi_ when it is not.
bool SyncFileEntry::IsModifiedOnDisk(const SyncFileInfo& info) const {
  if (HasFlag(kChangedOnDisk)) return true;
  if (GetType() == kStream) return false;
  // A placeholder file stands for the object until it is gone.
  if (HasFlag(kPlaceholder) && IsPlaceholderPath(info.path.c_str())) return !info.Exists();
  PlaceholderVersionInfo recorded = IsDownloaded() ? PlaceholderVersionInfo::FromEntry(*this) : pvi_;
  bool matches = PlaceholderVersionInfo::MatchesFileInfo(recorded, info);
  // An invalidated entry that has content is never reported as modified; one without content is
  // reported as modified exactly when the disk matches the recorded version.
  if (HasFlag(kInvalidated)) return HasContent() ? false : matches;
  if (matches) return false;
  log_debug(kLogFiles, "Entry \"%s\" was updated, current state: %s, expected: %s", GetPath().c_str(),
            PlaceholderVersionInfo::FromFileInfo(info).ToString().c_str(), recorded.ToString().c_str());
  return true;
}

// A true clear_placeholder_info drops stored placeholder info and marks the entry dirty. A stream
// writes through its parent file at the parent's own path and ignores path. Times are set for
// every type, but the execute attribute only for kFile and kEmpty, taken from the owner bit 0100,
// so 0755 gives kAttributeExecutable.
bool SyncFileEntry::WriteAttributesToDisk(const char* path, bool clear_placeholder_info) {
  if (!pvi_.IsEmpty() && clear_placeholder_info) {
    pvi_ = PlaceholderVersionInfo();
    SetDirty();
  }
  if (GetType() == kStream) {
    SyncFileEntry* file = GetParent();
    if (!file) return false;
    return file->WriteAttributesToDisk(file->GetPath().c_str(), true);
  }
  log_debug(kLogFiles, "SyncFileEntry: writing file attributes to file \"%s\", mt:%d", path,
            static_cast<int32_t>(mtime_));
  bool ok = GetType() == kSymlink ? set_link_time(path, mtime_) : set_file_time(path, mtime_);
  if (!ok) log_info(kLogFiles, "SyncFileEntry: Failed to write attributes for file %s - %d", path, errno);
  // Other types return the result of setting their times.
  if (GetType() != kFile && GetType() != kEmpty) return ok;

  bool executable = (perm_ & 0100) != 0;
  if (set_file_attributes(path, executable ? kAttributeExecutable : kAttributeNormal)) return ok;
  int error = errno;
  // Volumes that keep no permissions (FAT, some network shares) refuse the
  // change; the content is still written.
  if (error == EPERM || error == ENOSYS || error == EOPNOTSUPP) {
    log_debug(kLogFiles, "SyncFileEntry: Can't set file attributes %d for file %s - %d", executable ? 1 : 0, path,
              error);
    return ok;
  }
  log_info(kLogFiles, "SyncFileEntry: Failed to set attributes for file %s - %d", path, error);
  return false;
}

bool SyncFileEntry::IsMissingOnDisk() const { return is_missing_path(GetPath().c_str()); }

// Types outside kFile to kStream trigger assert_failed and give no handle. A symlink handle also
// receives the stored link target.
std::shared_ptr<SyncHandle> SyncFileEntry::CreateHandle() const {
  const int type = GetType();
  if (type < kFile || type > kStream) {
    assert_failed(__FILE__, __LINE__);
    return nullptr;
  }
  SyncHandlePtr handle = SyncHandle::Create(GetPath(), type);
  if (type == kSymlink) {
    if (auto* link = dynamic_cast<SymlinkHandle*>(handle.get())) link->SetTarget(link_content_);
  }
  return handle;
}
