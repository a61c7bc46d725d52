// Local changes of a read-write folder become the folder's state, signed
// (see ReadWriteStrategy.h).
#include "files/ReadWriteStrategy.h"

#include "crypto/FolderKey.h"
#include "files/FolderJournal.h"
#include "files/PlaceholderNames.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncNode.h"
#include "files/SyncTreeIterator.h"
#include "runtime/CoreLock.h"
#include "transfer/SyncFileInfo.h"

ReadWriteStrategy::ReadWriteStrategy(SyncFilesController* controller) : FilesControllerStrategy(controller) {
  // ExtraQuery takes precedence over a mobile backup when the controller type is chosen.
  if (controller->ExtraQuery())
    controller->SetControllerType(2);
  else if (controller->IsMobileBackup())
    controller->SetControllerType(SyncFilesController::kMobileBackupController);
  else
    controller->SetControllerType(SyncFilesController::kPlainController);
}

void ReadWriteStrategy::Activate() {
  // Unlike the read-only strategy, nothing is recounted, because no entry is ever invalidated
  // here.
  controller_->GetIgnoreList().SetPlaceholderPatterns(true, GetPlaceholderSuffixes());
}

bool ReadWriteStrategy::IsLocalUpdateNeeded(const SyncFileInfo& info, SyncFileEntry* entry) {
  int kind = info.GetEntryType();
  // An unknown path, an entry not yet created or a change of type always needs an update.
  if (!entry || !entry->IsCreated()) return true;
  if (entry->GetType() != kind) return true;
  if (entry->IsModifiedOnDisk(info) || entry->HasFlag(SyncFileEntry::kChangedOnDisk)) return true;
  // The file on disk is the version the entry describes.
  if ((entry->GetType() == SyncFileEntry::kFile || entry->GetType() == SyncFileEntry::kStream) &&
      entry->GetSize() > 0 && entry->GetHaveCount() != entry->GetPieceCount() &&
      entry->GetPlaceholderInfo().IsEmpty()) {
    // Example: a non-empty file with 10 pieces, 7 held and no placeholder info is selected and set
    // to all 10 held. The listener is told and the journal logs 10. The call still returns false.
    entry->SetSelectedForDownload(true);
    entry->UpdateHavePieces(entry->GetPieceCount(), nullptr, 0);
    controller_->GetListener()->OnHavePiecesChanged(entry);
    if (journal_)
      journal_->Write("restored numpieces for entry \"%s\" (%u)", entry->GetPath().c_str(),
                      static_cast<uint32_t>(entry->GetPieceCount()));
  }
  return false;
}

SyncFileEntry* ReadWriteStrategy::AddLocalEntry(SyncFileEntry* entry) {
  SyncFileEntry* result = controller_->FindEntryByPathComponents(entry->GetPathVector());
  bool existed = result != nullptr;
  if (existed) {
    // The old file id is erased before the copy, and the scanned entry's id is assigned after it.
    controller_->EraseFileId(result);
    result->CopyFrom(*entry);
  } else {
    result = controller_->GetTree()->AddOrUpdateEntry(*entry);
    // When the tree refuses the entry, the call ends with null and nothing is signed or saved.
    if (!result) return nullptr;
  }
  controller_->AssignFileId(result, entry->GetFileId());
  // Signing comes after the copy or insert, and the encrypted tree entry is updated from the
  // signed result.
  key_->SignEntry(*result, true);
  controller_->UpdateEncryptedTreeEntry(result);
  if (journal_)
    journal_->Write("entry \"%s\", tree path \"%s\" state: size:%Lu mt:%u t:%u type:%s hash:%H (new entry)",
                    result->GetPath().c_str(), result->GetLogicalPath().c_str(), result->GetSize(),
                    static_cast<uint32_t>(result->GetMTime()), static_cast<uint32_t>(result->GetTime()),
                    SyncFileEntry::TypeName(result->GetType()), result->GetFileHash());
  if (SyncNode* node = result->GetNode()) {
    for (uint32_t i = 0; i < node->children.size(); i++) {
      SyncFileEntry* stream = node->children[i]->entry;
      // Each downloaded stream child takes the key's owner and user and the file's new time, then
      // is re-signed and saved, so its time follows the file's.
      if (!stream || stream->GetType() != SyncFileEntry::kStream || !stream->IsDownloaded()) continue;
      stream->SetOwnerAndUser(*key_);
      stream->SetTime(result->GetTime());
      key_->SignEntry(*stream, true);
      if (journal_)
        journal_->Write("update time for stream \"%s\" of entry \"%s\" to %u", stream->GetNameOnDisk().c_str(),
                        result->GetPath().c_str(), static_cast<uint32_t>(result->GetTime()));
      controller_->EntryModified();
      controller_->SaveEntrySoon(stream);
    }
  }
  controller_->EntryModified();
  // The version may reach peers at once, so it is stored at once: a restart
  // must find it, or the unchanged file becomes a new version under a new
  // owner time, and every peer's download of it starts again.
  controller_->SaveEntrySoon(result);
  // The listener gets the scanned entry, not the tree's entry that is returned.
  if (existed)
    controller_->GetListener()->OnLocalEntryChanged(entry);
  else
    controller_->GetListener()->OnLocalEntryAdded(entry);
  return result;
}

void ReadWriteStrategy::OnLocalRemove(const qstring&, SyncFileEntry* entry) {
  if (!entry) return;
  if (journal_)
    journal_->Write("processing removal for \"%s\", exists = %d, placeholder = %d", entry->GetPath().c_str(),
                    entry->IsDownloaded() ? 1 : 0, entry->HasFlag(SyncFileEntry::kPlaceholder) ? 1 : 0);
  // A local removal always propagates to the whole subtree.
  RemoveEntry(entry, true);
}

void ReadWriteStrategy::OnLocalRename(const qstring& old_path, const qstring& new_path, SyncFileEntry*,
                                      SyncFileEntry*) {
  CoreLock lock;
  // The controller moves the entry under the core lock.
  controller_->RenameEntry(old_path, new_path);
}

void ReadWriteStrategy::OnStreamMissing(SyncFileEntry* stream) {
  SyncFileEntry* file = stream->GetParent();
  if (journal_)
    journal_->Write("stream \"%s\" was not found in file \"%s\", removing", stream->GetNameOnDisk().c_str(),
                    file ? file->GetPath().c_str() : "");
  RemoveEntry(stream, true);
}

void ReadWriteStrategy::RemoveEntry(SyncFileEntry* entry, bool propagate) {
  if (!propagate) {
    FilesControllerStrategy::RemoveEntry(entry, false);
    return;
  }
  for (DepthFirstIterator it = DepthFirstIterator::Begin(entry->GetNode()); !it.Done(); it.next()) {
    SyncFileEntry* e = it.Get()->entry;
    // Entries never created are skipped, so no deletion is published for them.
    if (!e || !e->IsCreated()) continue;
    if (journal_)
      journal_->Write("processing entry removal \"%s\", type = %s", e->GetPath().c_str(),
                      SyncFileEntry::TypeName(e->GetType()));
    // The id is read before MarkDeleted and then forgotten through that saved value.
    FileId kept = e->GetFileId();
    e->MarkDeleted(*key_);
    if (kept.IsValid()) controller_->ForgetFileId(kept);
    // The deletion is signed, stored soon and reported to the listener for each entry.
    key_->SignEntry(*e, true);
    controller_->EntryModified();
    controller_->SaveEntrySoon(e);
    controller_->GetListener()->OnLocalEntryRemoved(e);
  }
  // File-system errors below the removed node are ended once, after the whole walk.
  controller_->EndFsErrorsBelow(entry->GetNode());
}
