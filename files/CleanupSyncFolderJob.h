// Tidying a folder on disk once it is no longer synchronised: either only
// what synchronisation left behind (its own placeholders and leftovers of
// replaced files, and ".sync" except the archive), or, when the user asks,
// the whole folder. Runs on the disk I/O thread after the folder detached.
#pragma once

#include <memory>
#include <set>

#include "foundation/templates.h"
#include "transfer/DiskIOController.h"

class FolderJournal;

class CleanupSyncFolderJob : public DiskIOController::Job {
 public:
  // `known`: the full paths of the placeholder files and ".SyncOld" files the
  // folder's index made. Only those of such names are deleted outside
  // ".sync": a user's own file that merely carries such a suffix stays.
  CleanupSyncFolderJob(const qstring& root, bool remove_all, std::set<qstring> known,
                       std::shared_ptr<FolderJournal> journal);

  const char* GetName() const override { return "CleanupSyncFolderJob"; }
  void Perform(SyncFilesController* controller) override;
  void Complete(SyncFilesController*) override {}

 private:
  // Deletes the known leftovers in `folder` and below.
  void CleanFolder(const qstring& folder, bool top);

  qstring root_;
  bool remove_all_;
  std::set<qstring> known_;
  std::shared_ptr<FolderJournal> journal_;
};
