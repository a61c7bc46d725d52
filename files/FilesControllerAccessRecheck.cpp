// Managed folders: after a change of the access list, the versions of the
// users it changed are checked again, and what no longer stands leaves the
// trees and the database (the recheck job itself is in ScanJobs.h).
#include "crypto/FolderKey.h"
#include "files/ScanJobs.h"
#include "files/SyncDb.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncNode.h"

bool SyncFilesController::QueueRecheckFilesForUsers(const std::set<std::string>& users) {
  if (!key_ || key_->GetKind() != FolderKey::kManaged || !key_->GetAccessCheck()) {
    Journal("recheck of files for users refused: the folder holds no access list");
    return false;
  }
  QueueJob(new RecheckFilesForUsersJob(users));
  return true;
}

bool SyncFilesController::RemoveEntryFromTrees(SyncNode* node) {
  if (!tree_ || !node || !node->parent || node->children.size() != 0) return false;
  SyncFileEntry* entry = node->entry;
  if (entry) {
    if (entry->HasFlag(SyncFileEntry::kFsError)) listener_->OnEntryRecovered(entry);
    EraseFileId(entry);
    const qstring logical = entry->GetLogicalPath();
    if (db_ && !db_->RemoveFile(logical)) Journal("unable to remove entry \"%s\" from the database", logical.c_str());
    if (SyncNode* encrypted = entry->GetEncryptedNode();
        encrypted && encrypted_tree_ && encrypted->children.size() == 0)
      encrypted_tree_->RemoveNode(encrypted);
  }
  tree_->RetireNode(node);
  EntryModified();
  return true;
}
