// Renaming an entry's object from its conflict name back to its own name
// (see FixConflictNameJob.h).
#include "files/FixConflictNameJob.h"

#include "files/SyncFilesController.h"
#include "transfer/RootedHandle.h"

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
  int error = rename_below_root(c->GetRootPath(), old_path, new_path);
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
