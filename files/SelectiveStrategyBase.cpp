// Placeholders of a selective folder (see SelectiveStrategyBase.h).
#include "files/SelectiveStrategyBase.h"

#include "files/DeviceRemovalJobs.h"
#include "files/FilesControllerListener.h"
#include "files/FolderJournal.h"
#include "files/PlaceholderNames.h"
#include "files/SelectiveMessages.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncNode.h"
#include "files/SyncTrashFolder.h"
#include "files/SyncTreeIterator.h"
#include "foundation/qvlog.h"
#include "runtime/CoreLock.h"
#include "transfer/TorrentSession.h"

namespace {

constexpr uint16_t kRecheck = SyncFileEntry::kDirty | SyncFileEntry::kFsError;

}  // namespace

bool SelectiveStrategyBase::IsPlaceholder(const SyncFileEntry* entry) {
  return entry && entry->HasFlag(SyncFileEntry::kPlaceholder);
}

SelectiveStrategyBase::SelectiveStrategyBase(SyncFilesController* controller)
    : owner_(controller), log_(controller->GetJournal()) {}

bool SelectiveStrategyBase::SelectForDownload(SyncFileEntry* entry) {
  if (!entry) return false;
  owner_->QueueJob(new SelectFileForDownloadMessage(entry));
  return true;
}

void SelectiveStrategyBase::CancelDownload(SyncFileEntry* entry) {
  if (entry) owner_->QueueJob(new CancelDownloadingEntryMessage(entry));
}

void SelectiveStrategyBase::CreatePlaceholder(SyncFileEntry* entry) {
  if (!entry || !entry->IsCreated()) return;
  entry->RemoveLoadedTorrent();
  owner_->QueueJob(new CreatePlaceholderMessage(entry));
}

void SelectiveStrategyBase::RemoveFromDevice(SyncFileEntry* entry, bool from_all_devices) {
  if (!CoreLock::IsOwnedByCurrentThread()) assert_failed(__FILE__, __LINE__);
  if (!entry) return;
  qv_assert_fatal(owner_->IsSelective());
  owner_->QueueJob(new RemovePathJob(entry, from_all_devices));
}

SyncFileEntry* SelectiveStrategyBase::FindEntryByPath(const qstring& full_path) {
  if (full_path.size() <= owner_->GetRootPath().size()) return nullptr;
  qstring relative = owner_->MakeRelativePath(full_path);
  if (IsPlaceholderPath(relative.c_str())) relative = RemovePlaceholderSuffix(relative.c_str());
  // A bare suffix names nothing (the empty path would be the root).
  if (relative.empty()) return nullptr;
  return owner_->FindEntry(relative);
}

void SelectiveStrategyBase::ApplyRemoteSelection(SyncFileEntry* local, SyncFileEntry* remote) {
  const qstring logical = remote->GetLogicalPath();
  const char* path = logical.c_str();
  const bool remote_file = remote->GetType() == SyncFileEntry::kFile;
  if (!local || (remote->IsCreated() && !local->IsCreated())) {
    remote->SetSelectedForDownload(!remote_file);
    if (log_) {
      if (remote_file)
        log_->Write("Mark remote entry \"%s\" as not selected for dl - new or recreated file", path);
      else
        log_->Write("Mark remote entry \"%s\" as selected for dl - new or recreated non-downloadable entry", path);
    }
    return;
  }
  if (!remote->IsCreated()) {
    // A peer deleted what stands here as a placeholder: the placeholder file
    // goes with it (the peers archive the file itself).
    if (IsPlaceholder(local)) {
      remote->SetPlaceholder(false);
      owner_->QueueJob(new MovePlaceHolderToTrashJob(local->GetPlaceholderPath()));
    }
    return;
  }
  if (IsPlaceholder(local)) {
    if (local->GetType() == remote->GetType() || remote_file) {
      remote->SetSelectedForDownload(false);
      remote->SetPlaceholder(true);
      qv_assert_fatal(remote->GetNode() == nullptr);
      remote->SetFileId(local->GetFileId());
      if (log_) log_->Write("Keep placeholder flag for remote entry \"%s\"", path);
    } else {
      remote->SetPlaceholder(false);
      remote->SetSelectedForDownload(true);
      if (log_) log_->Write("Unset placeholder flag for remote entry \"%s\" - type change", path);
    }
    return;
  }
  if (local->GetType() == SyncFileEntry::kFile || !remote_file) {
    remote->SetSelectedForDownload(local->IsSelectedForDownload());
    if (log_)
      log_->Write("Keep flags for remote entry \"%s\", selected: %d", path, remote->IsSelectedForDownload() ? 1 : 0);
  } else {
    remote->SetSelectedForDownload(false);
    if (log_) log_->Write("Unset selected_for_dl flag for remote entry \"%s\" - type change", path);
  }
}

bool SelectiveStrategyBase::ShouldSkipRemoval(SyncFileEntry* entry, bool placeholder_path) {
  if (!entry) return false;
  const bool placeholder = IsPlaceholder(entry);
  const char* why = nullptr;
  if (!placeholder && placeholder_path)
    why = "file is not in placeholder state";
  else if (placeholder && !placeholder_path)
    why = "file is in placeholder state";
  else if (!placeholder && !entry->IsDownloaded())
    why = "file not exists locally";
  if (!why) return false;
  if (log_) log_->Write("Skipping removal for \"%s\", %s", entry->GetPath().c_str(), why);
  return true;
}

void SelectiveStrategyBase::Recreate(SyncFileEntry* entry) {
  for (DepthFirstIterator it = DepthFirstIterator::Begin(entry->GetNode()); !it.Done(); it.next()) {
    SyncFileEntry* e = it.Get()->entry;
    if (!e) continue;
    owner_->EraseFileId(e);
    e->SetSelectedForDownload(false);
    e->SetPlaceholder(false);
    if (e->UpdateHavePieces(0, nullptr, 0)) owner_->GetListener()->OnHavePiecesChanged(e);
  }
  entry->SetFlag(kRecheck, true);
  owner_->EntryModified();
  owner_->QueueFileEntryJob(entry);
}

void SelectiveStrategyBase::RecreatePlaceholder(SyncFileEntry* entry) {
  owner_->EraseFileId(entry);
  entry->SetSelectedForDownload(false);
  entry->SetPlaceholder(false);
  entry->SetFlag(kRecheck, true);
  owner_->EntryModified();
  owner_->QueueFileEntryJob(entry);
}

bool SelectiveStrategyBase::CreatePlaceholderForRemovedEntry(SyncFileEntry* entry) {
  if (!entry || IsPlaceholder(entry) || !entry->IsCreated()) return false;
  if (log_) log_->Write("Will create placeholder for removed entry \"%s\"", entry->GetPath().c_str());
  for (DepthFirstIterator it = DepthFirstIterator::Begin(entry->GetNode()); !it.Done(); it.next())
    if (SyncFileEntry* e = it.Get()->entry) e->ClearNameOnDisk();
  Recreate(entry);
  return true;
}

bool SelectiveStrategyBase::CheckPlaceholderOnDisk(const qstring& path, SyncFileEntry* entry) {
  const bool placeholder_path = IsPlaceholderPath(path.c_str());
  const char* p = path.c_str();
  if (!placeholder_path) {
    if (IsPlaceholder(entry)) {
      // A real file has appeared where a placeholder stood: it is a local
      // change, and the placeholder file goes.
      if (log_) log_->Write("Detected new file for placeholder entry: %s", p);
      owner_->EraseFileId(entry);
      entry->SetSelectedForDownload(true);
      owner_->QueueJob(new MovePlaceHolderToTrashJob(entry->GetPlaceholderPath()));
    }
    return false;
  }
  if (!entry) {
    if (log_) log_->Write("Detected incorrect placeholder for missing file: %s, removing", p);
    owner_->QueueJob(new MovePlaceHolderToTrashJob(path));
    return true;
  }
  if (!entry->IsCreated()) {
    if (log_) log_->Write("Detected incorrect placeholder for deleted file: %s, removing", p);
    RepairPlaceholder(path, entry);
    return true;
  }
  if (entry->GetType() == SyncFileEntry::kFile) {
    if (IsPlaceholder(entry) || !entry->IsDownloaded()) return true;
    if (log_) log_->Write("Detected incorrect placeholder file: %s, removing", p);
    RepairPlaceholder(path, entry);
  } else if (entry->GetType() == SyncFileEntry::kFolder && !IsPlaceholder(entry)) {
    if (log_) log_->Write("Detected incorrect placeholder folder: %s, removing", p);
    RepairPlaceholder(path, entry);
  }
  return true;
}

void SelectiveStrategyBase::RepairPlaceholder(const qstring& path, SyncFileEntry* entry) {
  // The entry's own job puts on disk what belongs there, and takes away the
  // placeholder name beside it.
  if (!entry->IsCreated()) entry->SetPlaceholder(false);
  entry->SetFlag(kRecheck, true);
  owner_->EntryModified();
  owner_->QueueFileEntryJob(entry);
  // A placeholder name of another suffix than the entry's own is no name the
  // job knows: it goes to the archive by itself.
  if (path != entry->GetPlaceholderPath()) owner_->QueueJob(new MovePlaceHolderToTrashJob(path));
}

void SelectiveStrategyBase::EnterSelectiveMode() {
  // Every folder's transfers go, not only this one's: they are made again
  // when needed, and the pieces they verified stay in their files.
  TorrentSession::Instance()->RemoveAllTorrentFiles();
  for (SyncTreeIterator it(owner_->GetTree()->GetRoot()); !it.Done(); it.Next()) {
    SyncFileEntry* e = it.Get()->entry;
    if (!e) continue;
    if (e->HasFlag(SyncFileEntry::kInvalidated)) {
      e->SetInvalidated(false);
      if (e->GetType() == SyncFileEntry::kFile) {
        if (log_)
          log_->Write("Moving invalidated file \"%s\" to trash, will restore as placeholder", e->GetPath().c_str());
        if (SyncTrashFolder* archive = owner_->GetArchive()) archive->MoveEntryToTrash(*e);
      } else {
        if (log_) log_->Write("Setting 0 pieces for stream \"%s\"", e->GetPath().c_str());
        if (e->UpdateHavePieces(0, nullptr, 0)) owner_->GetListener()->OnHavePiecesChanged(e);
        SyncFileEntry* parent = e->GetParent();
        bool wanted = parent && parent->IsSelectedForDownload();
        e->SetSelectedForDownload(wanted);
        if (wanted) {
          if (log_) log_->Write("Stream \"%s\" is selected for download", e->GetPath().c_str());
          owner_->GetListener()->OnFileWantsDownload(e);
        }
      }
    }
    // Only entries of the folder's own become placeholders. A folder that is
    // not fully here because its last disk work failed stays a real folder,
    // selected, and that work is retried: made a placeholder, the folder and
    // every file in it would stop being selected and be taken as no longer
    // here, files that are on disk whole. An ignored entry gets no
    // placeholder either: it would stand for a file this device never
    // fetches, or replace the user's own object at that name.
    const int type = e->GetType();
    if (e->IsDownloaded() || type == SyncFileEntry::kFolder)
      e->SetSelectedForDownload(true);
    else if (type != SyncFileEntry::kStream && !e->HasFlag(SyncFileEntry::kIgnored))
      CreatePlaceholder(e);
  }
  owner_->GetIgnoreList().SetPlaceholderPatterns(false, GetPlaceholderSuffixes());
}
