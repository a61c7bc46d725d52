// Selective strategies with placeholders (see SelectiveStrategies.h).
#include "files/SelectiveStrategies.h"

#include "files/FolderJournal.h"
#include "files/PlaceholderNames.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFilesController.h"
#include "files/SyncTrashFolder.h"
#include "foundation/FileUtil.h"
#include "runtime/CoreLock.h"

namespace {

// True when the path carries one of the placeholder suffixes IsPlaceholderPath knows.
bool is_placeholder_path(const qstring& path) { return IsPlaceholderPath(path.c_str()); }

}  // namespace

// ---------------------------------------------------------------------------
// Read-write

void SelectiveReadWriteStrategy::OnLocalRemove(const qstring& path, SyncFileEntry* entry) {
  // Skips when the entry's placeholder flag and the path's kind disagree, or when a real entry is
  // not downloaded; a null entry is never skipped here.
  if (ShouldSkipRemoval(entry, is_placeholder_path(path))) return;
  // A placeholder whose folder went as a whole: the folder's own removal
  // decides.
  SyncFileEntry* parent = entry ? entry->GetParent() : nullptr;
  if (IsPlaceholder(entry) && parent && parent->GetType() == SyncFileEntry::kFolder && parent->IsMissingOnDisk())
    return;
  // A real file deleted here turns back into a placeholder on this device.
  if (CreatePlaceholderForRemovedEntry(entry)) return;
  // CreatePlaceholderForRemovedEntry declined, so the entry is null, already a placeholder, or not
  // created; only a non-null one goes on.
  if (!entry) return;
  // A deleted placeholder deletes the file for every device; it reaches
  // them as a remote deletion, which archives their copies.
  ReadWriteStrategy::OnLocalRemove(path, entry);
  // Cleared after the base removal, so the deleted entry no longer counts as a placeholder.
  entry->SetPlaceholder(false);
}

void SelectiveReadWriteStrategy::OnLocalRename(const qstring& old_path, const qstring& new_path, SyncFileEntry* entry,
                                               SyncFileEntry* target) {
  // Both kinds are read once; the cases below are tested in order and the first match returns.
  const bool old_ph = is_placeholder_path(old_path), new_ph = is_placeholder_path(new_path);
  if (IsPlaceholder(entry) && old_ph) {
    if (!new_ph) {
      // A placeholder holds no content to be taken for the file.
      if (SelectiveStrategyBase::log_)
        SelectiveStrategyBase::log_->Write("Detected placeholder to real file rename, restore placeholder");
      // Undoes the move on disk by renaming new back to old; the event of that rename lands in the
      // rollback branch below.
      rename_file(new_path.c_str(), old_path.c_str());
      return;
    }
    if (SelectiveStrategyBase::log_)
      SelectiveStrategyBase::log_->Write("Detected placeholder to placeholder rename, rename real file");
    // The tree rename runs under the core lock with both suffixes stripped, so the real entries
    // are renamed, e.g. "a.txt" plus a suffix becomes "a.txt".
    CoreLock lock;
    owner_->RenameEntry(RemovePlaceholderSuffix(old_path.c_str()), RemovePlaceholderSuffix(new_path.c_str()));
    owner_->EntryModified();
    return;
  }
  if (IsPlaceholder(target) && new_ph) {
    // The rename back above, seen as an event.
    if (SelectiveStrategyBase::log_) SelectiveStrategyBase::log_->Write("Detected rename rollback, ignore");
    return;
  }
  // A placeholder moved away from a real name gets no further handling.
  if (IsPlaceholder(entry)) return;
  if (IsPlaceholder(target)) {
    // A real file renamed onto a placeholder's name: the placeholder file is archived before the
    // usual rename runs.
    if (SyncTrashFolder* archive = owner_->GetArchive()) archive->MovePathToTrash(target->GetPlaceholderPath());
  }
  ReadWriteStrategy::OnLocalRename(old_path, new_path, entry, target);
}

bool SelectiveReadWriteStrategy::AcceptsLocalRename(const qstring& old_path, const qstring& new_path,
                                                    SyncFileEntry* entry) {
  const bool old_ph = is_placeholder_path(old_path), new_ph = is_placeholder_path(new_path);
  const bool placeholder_entry = entry && entry->IsCreated() && IsPlaceholder(entry);
  // From a placeholder name only a created placeholder entry may move; any real name may move
  // except onto a placeholder name.
  if (old_ph) return placeholder_entry;
  return !new_ph;
}

// ---------------------------------------------------------------------------
// Read-only

SelectiveReadOnlyStrategy::SelectiveReadOnlyStrategy(SyncFilesController* controller)
    : PlaceholderStrategy(controller) {
  // Raised at construction and raised again by SetOverwriteMode whatever it is passed.
  controller->SetOverwriteFlag(true);
}

void SelectiveReadOnlyStrategy::SetOverwriteMode(bool) { owner_->SetOverwriteFlag(true); }

void SelectiveReadOnlyStrategy::OnLocalRemove(const qstring& path, SyncFileEntry* entry) {
  const bool placeholder_path = is_placeholder_path(path);
  if (ShouldSkipRemoval(entry, placeholder_path)) return;
  if (IsPlaceholder(entry) && placeholder_path) {
    // Nothing of a read-only folder is deleted from here: the placeholder
    // comes back.
    if (SelectiveStrategyBase::log_)
      SelectiveStrategyBase::log_->Write("Recreating placeholder for entry \"%s\"", entry->GetPath().c_str());
    RecreatePlaceholder(entry);
    return;
  }
  // A removed real file that is created and not a placeholder is rebuilt as a placeholder;
  // anything else follows the read-only rules.
  if (!CreatePlaceholderForRemovedEntry(entry)) ReadOnlyStrategy::OnLocalRemove(path, entry);
}

void SelectiveReadOnlyStrategy::OnLocalRename(const qstring& old_path, const qstring& new_path, SyncFileEntry* entry,
                                              SyncFileEntry*) {
  // The lock is taken before the checks and held for the whole call, the rollback included.
  CoreLock lock;
  if (!IsPlaceholder(entry) || !is_placeholder_path(old_path)) return;
  if (SelectiveStrategyBase::log_) SelectiveStrategyBase::log_->Write("Detected placeholder rename, rollback rename");
  rename_file(new_path.c_str(), old_path.c_str());
}

// Placeholders are set up first, then the controller's overwrite mode is switched on.
void SelectiveReadOnlyStrategy::OnSelectiveModeChanged() {
  EnterSelectiveMode();
  owner_->ChangeOverwriteMode(true);
}

bool SelectiveReadOnlyStrategy::AcceptsLocalRename(const qstring& old_path, const qstring&, SyncFileEntry* entry) {
  // Only placeholder names of created placeholder entries are accepted; the new path is not looked
  // at.
  return entry && entry->IsCreated() && IsPlaceholder(entry) && is_placeholder_path(old_path);
}
