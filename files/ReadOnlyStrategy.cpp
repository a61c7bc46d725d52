// Local changes of a folder whose key cannot sign are kept aside or undone,
// never published (see ReadOnlyStrategy.h).
#include "files/ReadOnlyStrategy.h"

#include <cstring>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "files/FilesControllerListener.h"
#include "files/FolderJournal.h"
#include "files/PlaceholderNames.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncNode.h"
#include "files/SyncTreeIterator.h"
#include "foundation/FileUtil.h"
#include "runtime/CoreLock.h"
#include "transfer/SyncFileInfo.h"

namespace {

// Only an unmanaged key whose secret has the encrypted type counts here. A null key, a managed key
// or a key with no secret all give false, so such a folder keeps whatever overwrite mode it has.
bool is_encrypted_key(const std::shared_ptr<FolderKey>& key) {
  if (!key || key->GetKind() != FolderKey::kUnmanaged) return false;
  std::shared_ptr<SyncSecret> secret = key->GetSecret();
  return secret && secret->GetType() == kSecretEncrypted;
}

// Whether the object hashed from disk is the version the tree holds.
bool is_folder_version(const SyncFileEntry& tree, const SyncFileEntry& disk) {
  // Type and effective state must agree before any content is compared, so a file that became a
  // deletion, or a link that became a file, never matches.
  if (tree.GetType() != disk.GetType() || tree.GetEffectiveState() != disk.GetEffectiveState()) return false;
  switch (tree.GetType()) {
    case SyncFileEntry::kFile:
    case SyncFileEntry::kStream:
      // A file or stream matches only when the tree holds a non-empty version and both size and
      // full hash agree. A tree size of 0 always gives false, even when the disk copy is empty
      // too.
      return tree.GetSize() > 0 && disk.GetSize() == tree.GetSize() &&
             memcmp(tree.GetFileHash(), disk.GetFileHash(), SyncFileEntry::kHashSize) == 0;
    // An entry of kEmpty type matches on type and state alone.
    case SyncFileEntry::kEmpty: return true;
    // A symlink matches only when its link text is identical.
    case SyncFileEntry::kSymlink: return tree.GetLinkContent() == disk.GetLinkContent();
    // Any other type is never taken as the folder's version.
    default: return false;
  }
}

}  // namespace

// `encrypted_` is computed from the inherited `key_`, which the base constructor has set before
// this member initializer runs.
ReadOnlyStrategy::ReadOnlyStrategy(SyncFilesController* controller)
    : FilesControllerStrategy(controller), encrypted_(is_encrypted_key(key_)) {
  // A device that holds only the encrypted form has nothing of its own to
  // keep: whatever changes there is put back.
  if (encrypted_) controller->SetOverwriteFlag(true);
  controller->SetControllerType(SyncFilesController::kReadOnlyController);
}

void ReadOnlyStrategy::Activate() {
  // The placeholder suffixes become ignore patterns before the recount, so placeholder files on
  // disk are not scanned as files of the folder.
  controller_->GetIgnoreList().SetPlaceholderPatterns(true, GetPlaceholderSuffixes());
  controller_->RecountInvalidatedFiles();
}

void ReadOnlyStrategy::DropPieces(SyncFileEntry* entry) {
  // The pieces are cleared to none. The listener hears of it only when UpdateHavePieces reports a
  // change, so a second call on an entry already at zero stays silent.
  if (entry->UpdateHavePieces(0, nullptr, 0)) controller_->GetListener()->OnHavePiecesChanged(entry);
}

void ReadOnlyStrategy::FlipInvalidated(SyncFileEntry* entry, bool on, bool tell) {
  // Example: a selected entry with the flag off and on=true moves the count from 3 to 4. A second
  // call finds was == on and leaves 4. An unselected entry's flag flips, but the count never
  // moves.
  bool was = entry->HasFlag(SyncFileEntry::kInvalidated);
  entry->SetInvalidated(on);
  // The count is the number of selected entries carrying the flag: a call
  // that finds the flag as asked leaves it alone.
  if (was == on || !entry->IsSelectedForDownload()) return;
  controller_->SetInvalidatedCount(controller_->GetInvalidatedCount() + (on ? 1 : -1), tell);
}

void ReadOnlyStrategy::SetInvalidated(SyncFileEntry* entry, bool on) {
  // The request is always journaled and the controller marked modified, even when the flag already
  // had the asked value.
  if (journal_) journal_->Write("Set invalidate to %d for entry \"%s\"", on ? 1 : 0, entry->GetPath().c_str());
  FlipInvalidated(entry, on, true);
  controller_->EntryModified();
}

bool ReadOnlyStrategy::SelectForDownload(SyncFileEntry* entry) {
  if (!entry) return false;
  // The walk covers the entry itself and its whole subtree. Entries not yet created, or already
  // selected, are skipped.
  for (DepthFirstIterator it = DepthFirstIterator::Begin(entry->GetNode()); !it.Done(); it.next()) {
    SyncFileEntry* e = it.Get()->entry;
    if (!e || !e->IsCreated() || e->IsSelectedForDownload()) continue;
    SyncFileInfo info(e->GetPath().c_str());
    // When something exists at the entry's path, its disk info is recorded as the placeholder
    // version and the held pieces are reset to none.
    if (info.Exists()) {
      e->SetPlaceholderInfo(PlaceholderVersionInfo::FromFileInfo(info));
      DropPieces(e);
    }
    // Not selected, so the count never held it.
    e->SetInvalidated(false);
    if (journal_) journal_->Write("entry \"%s\" is now selected for download", e->GetPath().c_str());
    controller_->EntryModified();
  }
  // The base class makes the selection itself after this preparation of each entry.
  return FilesControllerStrategy::SelectForDownload(entry);
}

bool ReadOnlyStrategy::IsLocalUpdateNeeded(const SyncFileInfo& info, SyncFileEntry* entry) {
  if (!entry) return false;
  // An unknown path never asks for an update here. Neither does an entry that is unchanged on disk
  // and lacks kChangedOnDisk.
  return entry->IsModifiedOnDisk(info) || entry->HasFlag(SyncFileEntry::kChangedOnDisk);
}

void ReadOnlyStrategy::SetOverwriteMode(bool overwrite) {
  CoreLock lock;
  // With an encrypted key the mode is fixed on, so the request is dropped without even a journal
  // line.
  if (encrypted_) return;
  if (journal_) journal_->Write("change overwrite mode to %d", overwrite ? 1 : 0);
  // Turning overwrite off leaves every entry that is already invalidated as it is.
  if (!overwrite) return;
  // The count is saved before the walk so the folder is told at the end only if there was
  // something to clear.
  const int32_t before = controller_->GetInvalidatedCount();
  if (journal_)
    journal_->Write("recreating entries (%d) in overwrite mode for sync folder \"%s\"", before,
                    controller_->GetRootPath().c_str());
  for (SyncTreeIterator it(controller_->GetTree()->GetRoot()); !it.Done(); it.Next()) {
    SyncFileEntry* e = it.Get()->entry;
    if (!e || !e->HasFlag(SyncFileEntry::kInvalidated)) continue;
    // The flag is cleared with tell=false, so the folder is not told once per entry.
    FlipInvalidated(e, false, false);
    DropPieces(e);
    // A fresh look at the entry's path lets RecreateEntry record what is on disk, or skip an entry
    // whose info could not be read.
    SyncFileInfo info(e->GetPath().c_str());
    RecreateEntry(info, e);
  }
  // Every flag is off now, so the count is 0; the folder hears it once.
  controller_->SetInvalidatedCount(0, before != 0);
  // Both steps run once, after the whole walk, whatever the count was.
  controller_->ForgetLastFullScan();
  controller_->GetListener()->OnFileWantsDownload(nullptr);
}

void ReadOnlyStrategy::RecreateEntry(const SyncFileInfo& info, SyncFileEntry* entry) {
  // The pieces are dropped first, so the queued job counts nothing as already held.
  DropPieces(entry);
  qstring path = entry->GetPath();
  // An empty info path means the caller did not look at disk. AddLocalEntry and RestoreSubtree
  // pass a default SyncFileInfo.
  bool looked = !info.path.empty();
  // Something that exists but was read with an error leaves the entry untouched for now: no flag
  // is set, no job is queued and nothing is marked modified.
  if (looked && info.Exists() && info.error != 0) {
    if (journal_)
      journal_->Write("unable to obtain file info for entry \"%s\", error: %d. Won't recreate entry right now (R/O)",
                      path.c_str(), info.error);
    return;
  }
  if (looked) {
    entry->SetPlaceholderInfo(PlaceholderVersionInfo::FromFileInfo(info));
  } else if (entry->GetType() != SyncFileEntry::kStream) {
    if (journal_)
      journal_->Write("set fs error for entry \"%s\", type %d, will be recreated (R/O)", path.c_str(),
                      entry->GetType());
    entry->SetFlag(SyncFileEntry::kDirty | SyncFileEntry::kFsError, true);
  }
  if (journal_) journal_->Write("will recreate entry \"%s\", type %d", path.c_str(), entry->GetType());
  // With overwrite on, or a non-selective controller, the invalidated flag is cleared (moving the
  // count) and a job is queued. Otherwise the entry is only deselected and keeps its flag.
  if (controller_->GetOverwrite() || !controller_->IsSelective()) {
    FlipInvalidated(entry, false, true);
    controller_->QueueFileEntryJob(entry);
  } else {
    entry->SetSelectedForDownload(false);
  }
  controller_->EntryModified();
}

SyncFileEntry* ReadOnlyStrategy::AddLocalEntry(SyncFileEntry* entry) {
  // A local entry with no node in the tree is dropped, because this strategy never adds entries to
  // the tree.
  SyncNode* node = controller_->GetTree()->FindNode(entry->GetPathVector());
  SyncFileEntry* tree = node ? node->entry : nullptr;
  if (!tree) {
    if (journal_) journal_->Write("entry \"%s\" was not found in tree, skip (R/O)", entry->GetPath().c_str());
    return nullptr;
  }
  // Example: overwrite off and a selective controller with the tree entry selected gives
  // keep_aside false, so the entry is recreated. In a non-selective controller, every change is
  // kept aside unless overwrite is on.
  bool keep_aside = !controller_->GetOverwrite() && (!controller_->IsSelective() || !tree->IsSelectedForDownload());
  // A disk object identical to the tree's version is no local change. It falls through to
  // recreation instead of being invalidated.
  if (keep_aside && !is_folder_version(*tree, *entry)) {
    SetInvalidated(tree, true);
    return nullptr;
  }
  // The scanned placeholder info is copied first. RecreateEntry, given an empty info path, keeps
  // it as is.
  tree->CopyPlaceholderInfoFrom(*entry);
  RecreateEntry(SyncFileInfo(), tree);
  // Null is always returned, whichever branch ran.
  return nullptr;
}

void ReadOnlyStrategy::OnLocalRemove(const qstring& path, SyncFileEntry* entry) {
  if (!entry) return;
  // An entry that was never created has nothing to restore. Only a leftover invalidated flag is
  // cleared, through SetInvalidated so the count follows.
  if (!entry->IsCreated()) {
    if (entry->HasFlag(SyncFileEntry::kInvalidated)) {
      if (journal_) journal_->Write("reset invalidated flag for file \"%s\"", path.c_str());
      SetInvalidated(entry, false);
    }
    return;
  }
  // Restoring happens with overwrite on, or for a selected entry of a selective controller. Every
  // other removal invalidates the subtree's files instead.
  if (controller_->GetOverwrite() || (controller_->IsSelective() && entry->IsSelectedForDownload()))
    RestoreSubtree(entry);
  else
    RemoveEntry(entry, true);
}

void ReadOnlyStrategy::RestoreSubtree(SyncFileEntry* entry) {
  // Example: overwrite off and a selective controller reach here through a selected entry, so
  // restore is false and each entry of the subtree is only deselected.
  bool restore = controller_->GetOverwrite() || !controller_->IsSelective();
  for (SyncTreeIterator it(entry->GetNode()); !it.Done(); it.Next()) {
    SyncFileEntry* e = it.Get()->entry;
    if (!e) continue;
    // Every entry of the subtree loses its file id, whichever branch follows.
    controller_->EraseFileId(e);
    if (!restore) {
      e->SetSelectedForDownload(false);
    } else if (e->IsCreated()) {
      // The placeholder version is reset before recreation, because the disk object is gone.
      e->SetPlaceholderInfo(PlaceholderVersionInfo());
      RecreateEntry(SyncFileInfo(), e);
    } else {
      // An entry that was never created only has its invalidated flag cleared.
      FlipInvalidated(e, false, true);
    }
    controller_->EntryModified();
  }
}

void ReadOnlyStrategy::OnLocalRename(const qstring& old_path, const qstring& new_path, SyncFileEntry*, SyncFileEntry*) {
  CoreLock lock;
  if (journal_)
    journal_->Write("got rename \"%s\" to \"%s\" in overwrite mode. Renaming back", old_path.c_str(), new_path.c_str());
  // The call ends when renaming new_path back to old_path succeeds.
  if (rename_file(new_path.c_str(), old_path.c_str())) return;
  if (journal_)
    journal_->Write("rename \"%s\" to \"%s\" failed, will post fs events", new_path.c_str(), old_path.c_str());
  // When renaming back fails, both paths are rescanned so the scanner reports what is really on
  // disk.
  controller_->RescanPath(old_path);
  controller_->RescanPath(new_path);
}

// A missing stream is handled as a local removal with an empty path. That path only appears in the
// journal line for an entry that was never created.
void ReadOnlyStrategy::OnStreamMissing(SyncFileEntry* stream) { OnLocalRemove(qstring(), stream); }

void ReadOnlyStrategy::RemoveEntry(SyncFileEntry* entry, bool propagate) {
  // A removal that is not propagated goes to the base class unchanged.
  if (!propagate) {
    FilesControllerStrategy::RemoveEntry(entry, false);
    return;
  }
  // A propagated removal publishes nothing. Every valid file id in the subtree is erased, and only
  // created file entries lose their pieces and are invalidated.
  for (DepthFirstIterator it = DepthFirstIterator::Begin(entry->GetNode()); !it.Done(); it.next()) {
    SyncFileEntry* e = it.Get()->entry;
    if (!e) continue;
    if (e->GetFileId().IsValid()) controller_->EraseFileId(e);
    if (e->IsCreated() && e->GetType() == SyncFileEntry::kFile) {
      DropPieces(e);
      SetInvalidated(e, true);
      controller_->EntryModified();
    }
  }
}

bool ReadOnlyStrategy::AcceptsLocalRename(const qstring&, const qstring&, SyncFileEntry*) {
  // Local renames are accepted only in overwrite mode.
  return controller_->GetOverwrite();
}

std::vector<SyncFileEntry*> ReadOnlyStrategy::GetInvalidatedEntries(std::vector<SyncFileEntry*> list, size_t n) {
  SyncFileEntryTree* tree = controller_->GetTree();
  size_t examined = 0;
  // `n` bounds the nodes examined, not the entries found, and nodes without an entry count too.
  // Example: n=100 with 3 invalidated among the first 100 nodes appends 3 to the given list, which
  // is returned.
  for (auto it = tree->Begin(); it != tree->End() && examined < n; it.Next(), examined++) {
    SyncFileEntry* e = it.Get()->entry;
    if (e && e->HasFlag(SyncFileEntry::kInvalidated)) list.push_back(e);
  }
  return list;
}
