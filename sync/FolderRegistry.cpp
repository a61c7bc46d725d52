// The running folders of this device (see FolderRegistry.h).
#include "sync/FolderRegistry.h"

#include <algorithm>
#include <cstring>

#include "crypto/FolderKey.h"
#include "runtime/FolderPaths.h"
#include "runtime/NetworkLock.h"
#include "sync/SyncFolder.h"
#include "transfer/TorrentFile.h"
#include "transfer/TorrentSession.h"

// Built on first use and shared for the rest of the process.
FolderRegistry& FolderRegistry::Instance() {
  static FolderRegistry registry;
  return registry;
}

bool FolderRegistry::Contains(const SyncFolder* folder) const {
  return std::find(folders_.begin(), folders_.end(), folder) != folders_.end();
}

bool FolderRegistry::Add(SyncFolder* folder) {
  if (!folder || Contains(folder)) return false;
  folders_.push_back(folder);
  // A stable sort keeps the earlier order among equal priorities, so the new folder lands after
  // every folder of the same or a higher priority. Priority is read at Add time only; a later
  // change does not reorder the list.
  std::stable_sort(folders_.begin(), folders_.end(),
                   [](const SyncFolder* a, const SyncFolder* b) { return a->GetPriority() > b->GetPriority(); });
  return true;
}

bool FolderRegistry::Remove(SyncFolder* folder) {
  auto it = std::find(folders_.begin(), folders_.end(), folder);
  if (it == folders_.end()) return false;
  // Erasing keeps the rest in priority order, so no re-sort is needed.
  folders_.erase(it);
  return true;
}

std::vector<SyncFolder*> FolderRegistry::TakeAll() {
  std::vector<SyncFolder*> all;
  // Swapping hands over the order and leaves the registry empty.
  all.swap(folders_);
  return all;
}

// Scans in priority order, so with duplicate ids the highest-priority folder wins.
SyncFolder* FolderRegistry::FindById(uint64_t id, int64_t* index) const {
  for (size_t i = 0; i < folders_.size(); i++) {
    if (folders_[i]->GetId() != id) continue;
    if (index) *index = static_cast<int64_t>(i);
    return folders_[i];
  }
  if (index) *index = -1;
  return nullptr;
}

SyncFolder* FolderRegistry::FindByShareId(const Vector<uint8_t>& share_id) const {
  if (share_id.empty()) return nullptr;
  for (SyncFolder* folder : folders_) {
    // Each folder's share id is fetched and compared byte for byte.
    Vector<uint8_t> id = folder->GetShareId();
    if (id.size() == share_id.size() && memcmp(id.begin(), share_id.begin(), static_cast<size_t>(id.size())) == 0)
      return folder;
  }
  return nullptr;
}

SyncFolder* FolderRegistry::FindByPath(const char* path) const {
  qstring normal = NormalizeFolderPath(path);
  // A path with an empty normal form matches no folder; the others are compared with each folder's
  // GetPath exactly.
  if (normal.empty()) return nullptr;
  for (SyncFolder* folder : folders_)
    if (folder->GetPath() == normal) return folder;
  return nullptr;
}

SyncFolder* FolderRegistry::FindForFile(const char* path) const {
  // A null path is treated as empty. Folders without a files controller are skipped, and the first
  // match in priority order wins.
  qstring p = path ? path : "";
  for (SyncFolder* folder : folders_)
    if (folder->GetFilesController() && IsPathInsideFolder(folder->GetPath(), p)) return folder;
  return nullptr;
}

SyncFolder* FolderRegistry::FindByInfoHash(const uint8_t info_hash[20]) const {
  Vector<uint8_t> share;
  {
    // The lock covers only the session lookup. The share id is copied out so that FindByShareId
    // runs after the lock is released.
    NetworkLock lock;
    TorrentFile* transfer = TorrentSession::Instance()->FindTorrentFile(info_hash);
    if (!transfer || !transfer->folder_key()) return nullptr;
    share = transfer->folder_key()->GetShareId();
  }
  return FindByShareId(share);
}
