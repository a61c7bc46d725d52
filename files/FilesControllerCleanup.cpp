// The files controller's part in removing its folder: it detaches from the
// folder, gives up the identity file and its database, and hands the tidying
// of the folder on disk to a CleanupSyncFolderJob with the list of the
// leftovers the index itself made.
#include "files/CleanupSyncFolderJob.h"
#include "files/FilesControllerStrategy.h"
#include "files/SyncDb.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncTreeIterator.h"
#include "runtime/CoreLock.h"
#include "transfer/DiskIOBatch.h"

std::set<qstring> SyncFilesController::GetOwnLeftovers() const {
  std::set<qstring> known;
  if (!tree_) return known;
  for (SyncTreeIterator it(tree_->GetRoot()); !it.Done(); it.Next()) {
    const SyncFileEntry* e = it.Get()->entry;
    if (!e) continue;
    if (e->HasFlag(SyncFileEntry::kPlaceholder)) known.insert(e->GetPlaceholderFilePath());
    if (e->GetType() == SyncFileEntry::kFile) known.insert(e->GetOldPath());
  }
  return known;
}

void SyncFilesController::Cleanup(bool remove_all) {
  CoreLock lock;
  // Another folder's identity file (an error) is never removed.
  bool own_id_file = id_file_.GetError() == 0;
  // Detached: no listener, no watching, and no queued job writes into the
  // folder while it is tidied.
  Shutdown();
  if (own_id_file) id_file_.Remove();
  if (db_) db_->SetRemoveOnClose(true);
  if (strategy_) strategy_->OnCleanup();
  auto job = std::make_shared<CleanupSyncFolderJob>(root_, remove_all, GetOwnLeftovers(), journal_);
  std::shared_ptr<SyncFilesController> self = weak_from_this().lock();
  if (self && EnsureBatch()) {
    batch_->Post(self, job);
    return;
  }
  // Without a disk I/O thread to hand the work to, it runs here.
  job->Perform(this);
}
