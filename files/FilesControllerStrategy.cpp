// The strategy factory and the defaults of the strategy interface (see
// FilesControllerStrategy.h).
#include "files/FilesControllerStrategy.h"

#include "crypto/FolderKey.h"
#include "files/FolderJournal.h"
#include "files/PlaceholderNames.h"
#include "files/ReadOnlyStrategy.h"
#include "files/ReadWriteStrategy.h"
#include "files/SelectiveStrategies.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncNode.h"
#include "files/SyncTreeIterator.h"
#include "files/WebSelectiveStrategies.h"
#include "foundation/qvlog.h"
#include "platform/PlaceholderProgress.h"
#include "runtime/SettingsRecords.h"

std::shared_ptr<FilesControllerStrategy> FilesControllerStrategy::Create(SyncFilesController* controller) {
  const std::shared_ptr<FolderKey>& key = controller->GetKey();
  bool can_write = key && key->CanWrite();
  bool selective = controller->IsSelective();
  // Placeholders are plain empty files here, so only the setting decides.
  bool placeholders = g_settings.enable_placeholders && !ArePlaceholdersUnsupported();
  std::shared_ptr<FilesControllerStrategy> strategy;
  if (!selective)
    strategy = can_write ? std::shared_ptr<FilesControllerStrategy>(std::make_shared<ReadWriteStrategy>(controller))
                         : std::make_shared<ReadOnlyStrategy>(controller);
  else if (placeholders)
    strategy = can_write
                   ? std::shared_ptr<FilesControllerStrategy>(std::make_shared<SelectiveReadWriteStrategy>(controller))
                   : std::make_shared<SelectiveReadOnlyStrategy>(controller);
  else
    strategy = can_write
                   ? std::shared_ptr<FilesControllerStrategy>(std::make_shared<WebSelectiveRWStrategy>(controller))
                   : std::make_shared<WebSelectiveROStrategy>(controller);
  strategy->Activate();
  return strategy;
}

FilesControllerStrategy::FilesControllerStrategy(SyncFilesController* controller)
    : controller_(controller), key_(controller->GetKey()), journal_(controller->GetJournal()) {}

FilesControllerStrategy::~FilesControllerStrategy() = default;

bool FilesControllerStrategy::SelectForDownload(SyncFileEntry*) {
  // Only selective folders select; nothing calls this on others.
  assert_failed(__FILE__, __LINE__);
  return false;
}

SyncFileEntry* FilesControllerStrategy::AddLocalStream(SyncFileEntry* entry) {
  SyncNode* node = controller_->GetTree()->FindNode(entry->GetPathVector());
  if (!node || !node->entry) return AddLocalEntry(entry);
  SyncFileEntry* existing = node->entry;
  PlaceholderVersionInfo recorded = existing->GetPlaceholderInfo();
  if (recorded.IsEmpty()) recorded = PlaceholderVersionInfo::FromEntry(*existing);
  PlaceholderVersionInfo fresh = PlaceholderVersionInfo::FromEntry(*entry);
  if (recorded == fresh) return existing;
  if (journal_)
    journal_->Write("existing stream \"%s\", was updated, %s != %s", entry->GetPath().c_str(),
                    recorded.ToString().c_str(), fresh.ToString().c_str());
  return AddLocalEntry(entry);
}

void FilesControllerStrategy::OnSelectiveModeChanged() {
  // The folder is no longer selective: placeholder files are not its files,
  // and everything not here yet is wanted; a placeholder makes way for its
  // file when the remote entry job applies the entry.
  controller_->GetIgnoreList().SetPlaceholderPatterns(true, GetPlaceholderSuffixes());
  for (SyncTreeIterator it(controller_->GetTree()->GetRoot()); !it.Done(); it.Next()) {
    SyncFileEntry* e = it.Get()->entry;
    if (!e || (e->IsDownloaded() && e->IsSelectedForDownload())) continue;
    controller_->EraseFileId(e);
    e->SetSelectedForDownload(true);
    e->SetFlag(SyncFileEntry::kDirty | SyncFileEntry::kFsError, true);
    controller_->EntryModified();
    controller_->QueueFileEntryJob(e);
  }
}

void FilesControllerStrategy::RemoveEntry(SyncFileEntry* entry, bool propagate) {
  if (propagate) {
    // A removal that becomes the folder's state is each strategy's own.
    assert_failed(__FILE__, __LINE__);
    return;
  }
  for (SyncTreeIterator it(entry->GetNode()); !it.Done(); it.Next()) {
    SyncFileEntry* e = it.Get()->entry;
    if (!e) continue;
    controller_->EraseFileId(e);
    e->SetPlaceholder(false);
    e->SetSelectedForDownload(false);
    if (e->GetType() == SyncFileEntry::kFile) {
      e->UpdateHavePieces(0, nullptr, 0);
      e->RemoveLoadedTorrent();
    }
  }
  // The remote entry job then writes what an unwanted entry leaves on disk
  // (its placeholder, or nothing).
  entry->SetFlag(SyncFileEntry::kDirty | SyncFileEntry::kFsError, true);
  controller_->EntryModified();
  controller_->QueueFileEntryJob(entry);
}

void FilesControllerStrategy::RemoveFromDevice(SyncFileEntry*, bool) {
  // Every class that offers removal from this device supplies its own.
  assert_failed(__FILE__, __LINE__);
}

SyncFileEntry* FilesControllerStrategy::FindEntryByPath(const qstring& full_path) {
  if (full_path.size() <= controller_->GetRootPath().size()) return nullptr;
  return controller_->FindEntry(controller_->MakeRelativePath(full_path));
}

bool FilesControllerStrategy::AcceptsLocalRename(const qstring&, const qstring&, SyncFileEntry*) { return true; }
