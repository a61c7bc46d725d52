// Renaming an entry's object from its conflict name back to its own name
// (see FixConflictNameJob.h).
#include "files/FixConflictNameJob.h"

#include <cerrno>

#include "files/PlaceholderVersionInfo.h"
#include "files/SyncFilesController.h"
#include "transfer/RootedHandle.h"
#include "transfer/RootedPath.h"
#include "transfer/SyncFileInfo.h"

namespace {

// Whether the objects at both paths are the entry's own version of an object
// without content (an empty file with its time, a link with its target):
// then the one under the conflict name is a stray copy of the other.
bool same_version_twice(RootedFolders& folders, const SyncFileEntry& entry, const qstring& a, const qstring& b) {
  const int type = entry.GetType();
  if ((type != SyncFileEntry::kEmpty && type != SyncFileEntry::kSymlink) || !entry.IsDownloaded()) return false;
  const PlaceholderVersionInfo own = PlaceholderVersionInfo::FromEntry(entry);
  for (const qstring* path : {&a, &b}) {
    SyncFileInfo info;
    RootedPath(folders, *path).Load(info);
    if (info.error != 0 || !PlaceholderVersionInfo::MatchesFileInfo(own, info)) return false;
  }
  return true;
}

}  // namespace

int32_t FixConflictNameJob::Setup(SyncFilesController* c) {
  SyncFileEntry* entry = ref_.Get();
  if (!entry) return kEntryJobSkip;
  qstring wanted = c->GetFsName(entry->GetName());
  if (entry->GetNameOnDisk() != wanted) {
    copy_ = std::make_unique<SyncFileEntry>(*entry);
    return kEntryJobPerform;
  }
  c->Journal("cancel fix conflict name for entry \"%s\" - was fixed already", path_.c_str());
  return kEntryJobSkip;
}

void FixConflictNameJob::Perform(SyncFilesController* c) {
  qstring wanted = c->GetFsName(copy_->GetName());
  qstring old_path = copy_->GetPath();
  if (copy_->GetName() != wanted)
    copy_->SetNameOnDisk(wanted.c_str());
  else
    copy_->ClearNameOnDisk();
  qstring new_path = copy_->GetPath();
  c->Journal("Trying to fix conflict name, rename \"%s\" to \"%s\"", old_path.c_str(), new_path.c_str());
  // Never over another object, and never through a link inside the folder.
  RootedFolders folders(c->GetRootPath());
  int error = rename_below_root(folders, old_path, new_path);
  // The name may hold the very version this copy is (the process ended while
  // a job put it there, and the job run again made the copy): the copy takes
  // its place instead of staying beside it for good.
  if (error == EEXIST && same_version_twice(folders, *copy_, old_path, new_path)) {
    c->Journal("\"%s\" holds the version of the entry already, replacing it with \"%s\"", new_path.c_str(),
               old_path.c_str());
    error = replace_below_root(folders, old_path, new_path);
  }
  if (error == 0)
    fixed_ = true;
  else
    c->Journal("Unable to rename \"%s\" to \"%s\", error - %d", old_path.c_str(), new_path.c_str(), error);
}

void FixConflictNameJob::Complete(SyncFilesController* c) {
  if (!fixed_) return;
  SyncFileEntry* entry = ref_.Get();
  if (!entry) return;
  if (const char* name = copy_->GetStoredNameOnDisk())
    entry->SetNameOnDisk(name);
  else
    entry->ClearNameOnDisk();
  c->EntryModified();
  c->Journal("Conflict name for entry \"%s\" has been fixed", path_.c_str());
}
