// Removing content from this device (see DeviceRemovalJobs.h). The disk
// work looks every object up from the folder root without following links
// and compares it with the version the index recorded before it deletes or
// archives anything.
#include "files/DeviceRemovalJobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "files/FilesControllerStrategy.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncNode.h"
#include "files/SyncTrashFolder.h"
#include "files/SyncTreeIterator.h"
#include "transfer/RootedHandle.h"
#include "transfer/RootedPath.h"
#include "transfer/SyncFileInfo.h"
#include "transfer/osfile.h"

namespace {

// Removes an empty folder below the root: 0 or the error number (ENOTEMPTY
// when something the index does not know is still in it).
int remove_empty_folder(const qstring& root, const qstring& path) {
  qstring rel, name;
  if (!path_below_root(root, path, &rel)) return EINVAL;
  int dir = open_parent_below_root(root.c_str(), rel.c_str(), false, &name);
  if (dir < 0) return errno;
  int e = unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
  close(dir);
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------
// RemovePathJob

int32_t RemovePathJob::Setup(SyncFilesController* c) {
  if (!c->IsSelective()) return kEntryJobSkip;
  SyncFileEntry* entry = ref_.Get();
  if (!entry) return kEntryJobSkip;
  copy_ = std::make_unique<SyncFileEntry>(*entry);
  qstring local = copy_->GetLocalPath();
  bool on_disk = entry->IsDownloaded() || entry->HasFlag(SyncFileEntry::kPlaceholder) ||
                 !entry->GetPlaceholderInfo().IsEmpty() || entry->IsSelectedForDownload();
  if (!on_disk) {
    if (from_all_devices_) {
      removed_ = true;
      c->Journal("Remove entry \"%s\": nothing to delete, will mark entry as removed", local.c_str());
      return kEntryJobComplete;
    }
    c->Journal("Won't remove entry \"%s\" - not represented on disk", local.c_str());
  }
  if (entry->HasFlag(SyncFileEntry::kPlaceholder) && !from_all_devices_) {
    c->Journal("Won't remove entry \"%s\" from this device, it is a placeholder", local.c_str());
    return kEntryJobSkip;
  }
  // What may be deleted is what the tree knows: the entry and its subtree.
  if (SyncNode* node = entry->GetNode()) {
    for (SyncTreeIterator it(node); !it.Done(); it.Next()) {
      SyncFileEntry* e = it.Get()->entry;
      if (e && e->GetType() != SyncFileEntry::kStream) known_.push_back(std::make_unique<SyncFileEntry>(*e));
    }
  }
  entry->RemoveLoadedTorrent();
  return kEntryJobPerform;
}

bool RemovePathJob::RemoveKnown(SyncFilesController* c, const SyncFileEntry& known) {
  qstring path = known.GetLocalPath();
  RootedPath at(c->GetRootPath(), path);
  SyncFileInfo info;
  at.Load(info);
  if (!info.Exists()) return true;
  if (info.error != 0) return false;
  if (known.GetType() == SyncFileEntry::kFolder) {
    if (!info.IsFolder()) return false;
    return remove_empty_folder(c->GetRootPath(), path) == 0;
  }
  // Unscanned edits and objects the index did not make stay where they are.
  if (info.IsFolder() || (!known.HasFlag(SyncFileEntry::kPlaceholder) && known.IsModifiedOnDisk(info))) {
    c->Journal("Won't remove \"%s\" from this device - it was changed on disk", path.c_str());
    return false;
  }
  return at.Remove() == 0;
}

void RemovePathJob::Perform(SyncFilesController* c) {
  qstring path = copy_->GetLocalPath();
  SyncFileInfo info;
  RootedPath(c->GetRootPath(), path).Load(info);
  if (!info.Exists()) {
    c->Journal("Not removed entry \"%s\" from this device - entry does not exists anymore", path.c_str());
    DeleteEntryLeftovers(*copy_);
    removed_ = true;
    return;
  }
  if (info.error != 0) {
    c->Journal("Unable to remove entry \"%s\" from this device: unable to obtain file info - %d", path.c_str(),
               info.error);
    return;
  }
  // Children before their folders.
  bool all = true;
  for (auto it = known_.rbegin(); it != known_.rend(); ++it) all = RemoveKnown(c, **it) && all;
  if (!all) {
    c->Journal("Unable to remove entry \"%s\" - %d", path.c_str(), EBUSY);
    return;
  }
  c->Journal("Removed entry \"%s\" from this device", path.c_str());
  DeleteEntryLeftovers(*copy_);
  removed_ = true;
}

void RemovePathJob::Complete(SyncFilesController* c) {
  if (!removed_) return;
  SyncFileEntry* entry = ref_.Get();
  if (!entry || !c->GetStrategy()) return;
  c->GetStrategy()->RemoveEntry(entry, from_all_devices_);
}

// ---------------------------------------------------------------------------
// MovePlaceHolderToTrashJob

void MovePlaceHolderToTrashJob::Perform(SyncFilesController* c) {
  if (SyncTrashFolder* archive = c->GetArchive()) archive->MovePathToTrash(path_on_disk_);
}

// ---------------------------------------------------------------------------
// CleanDownloadedFilesJob

int32_t CleanDownloadedFilesJob::Setup(SyncFilesController* c) {
  if (!c->IsSelective() || !c->GetTree()) return kEntryJobSkip;
  for (SyncTreeIterator it(c->GetTree()->GetRoot()); !it.Done(); it.Next()) {
    SyncFileEntry* e = it.Get()->entry;
    if (!e || e->GetType() != SyncFileEntry::kFile || !e->IsDownloaded()) continue;
    c->Journal("Clean downloaded files job: add file \"%s\"", e->GetPath().c_str());
    files_.push_back(std::make_unique<SyncFileEntry>(*e));
  }
  return kEntryJobPerform;
}

void CleanDownloadedFilesJob::Perform(SyncFilesController* c) {
  SyncTrashFolder* archive = c->GetArchive();
  for (const auto& file : files_) {
    qstring path = file->GetPath();
    SyncFileInfo info;
    RootedPath(c->GetRootPath(), path).Load(info);
    if (!info.Exists()) continue;
    // A file edited since the index saw it is the only copy of that edit.
    if (info.error != 0 || !info.IsFile() || file->IsModifiedOnDisk(info)) {
      c->Journal("Clean downloaded files job: file \"%s\" was changed on disk, keeping it", path.c_str());
      continue;
    }
    // Archived, not deleted: the user can take it back.
    if (archive) archive->MoveEntryToTrash(*file);
    if (!is_missing_path(path.c_str()))
      c->Journal("Clean downloaded files job: unable to delete file \"%s\" - %d", path.c_str(), errno);
  }
}

void CleanDownloadedFilesJob::Complete(SyncFilesController* c) {
  c->Journal("Clean downloaded files job completed");
  for (const auto& file : files_) c->RescanPath(file->GetPath());
}
