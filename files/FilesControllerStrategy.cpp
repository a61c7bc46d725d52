// The strategy factory and the defaults of the strategy interface (see
// FilesControllerStrategy.h).
#include "files/FilesControllerStrategy.h"

#include "crypto/FolderKey.h"
#include "files/FolderJournal.h"
#include "files/PlaceholderNames.h"
#include "files/ReadOnlyStrategy.h"
#include "files/ReadWriteStrategy.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncNode.h"
#include "files/SyncTreeIterator.h"
#include "foundation/qvlog.h"

std::shared_ptr<FilesControllerStrategy> FilesControllerStrategy::Create(SyncFilesController* controller) {
  const std::shared_ptr<FolderKey>& key = controller->GetKey();
  bool can_write = key && key->CanWrite();
  bool selective = controller->IsSelective();
  std::shared_ptr<FilesControllerStrategy> strategy;
  if (!selective && can_write) strategy = std::make_shared<ReadWriteStrategy>(controller);
  if (!selective && !can_write) strategy = std::make_shared<ReadOnlyStrategy>(controller);
  if (!strategy) {
    // Selective folders need strategies this build does not have: the
    // folder stays in error (told to it), and nothing of it is indexed;
    // other folders go on.
    const char* sign = can_write ? "can" : "cannot";
    log_info(0x8000,
             "FC[%04X]: no files strategy for a selective folder whose key %s sign (selective sync is not supported "
             "by this build): folder \"%s\" is not indexed",
             static_cast<uint32_t>(controller->GetLogId()), sign, controller->GetRootPath().c_str());
    controller->Journal("no files strategy for a selective folder whose key %s sign (selective sync is not "
                        "supported by this build)",
                        sign);
    controller->GetListener()->OnFolderError(SyncFilesController::kNoStrategyError);
    return nullptr;
  }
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
  controller_->GetIgnoreList().SetPlaceholderPatterns(true, GetPlaceholderSuffixes());
  // Entries not present here would be fetched again by remote entry jobs,
  // which this build does not have; a selective folder never gets here.
  assert_failed(__FILE__, __LINE__);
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
  // Flagged for a re-check of what is on disk.
  entry->SetFlag(SyncFileEntry::kDirty | SyncFileEntry::kFsError, true);
  controller_->EntryModified();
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
