// Folder scans, one step per job, the archive clean-up after a full scan,
// and the recheck of users' versions after an access list changed (see
// ScanJobs.h).
#include "files/ScanJobs.h"

#include "crypto/FolderAccessList.h"
#include "crypto/FolderKey.h"
#include "files/FolderJournal.h"
#include "files/SyncDb.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncNode.h"
#include "files/SyncTreeIterator.h"
#include "foundation/Clock.h"
#include "foundation/FileUtil.h"
#include "foundation/paths.h"
#include "transfer/SyncFileInfo.h"

ScanFolderJob::ScanFolderJob(SyncFilesController* controller, const qstring& path, const qstring& scan_root,
                             std::shared_ptr<FolderJournal> journal)
    : owner_(controller), journal_(std::move(journal)), folder_(path), scan_root_(scan_root) {
  owner_->BeginScanJob();
}

ScanFolderJob::ScanFolderJob(SyncFilesController* controller, ScanFolderJob& previous)
    : owner_(controller),
      journal_(previous.journal_),
      listed_(true),
      folder_(previous.folder_),
      scan_root_(previous.scan_root_),
      fed_any_(previous.fed_any_),
      last_fed_(previous.last_fed_),
      subfolder_cursor_(previous.subfolder_cursor_) {
  names_.swap(previous.names_);
  subfolders_.swap(previous.subfolders_);
  owner_->BeginScanJob();
}

ScanFolderJob::~ScanFolderJob() {
  if (controller_) controller_->EndScanJob();
}

void ScanFolderJob::Perform(SyncFilesController* c) {
  c->GetIdFile().IsValid(false);
  if (c->GetErrorCode() != 0) return;
  std::vector<qstring> listing;
  std::vector<ListedKind> kinds;
  int error = list_directory(listing, kinds, folder_.c_str(), true);
  if (error != 0) {
    if (journal_)
      journal_->Write("scan folder job for path \"%s\" failed, error = %u", folder_.c_str(),
                      static_cast<uint32_t>(error));
    return;
  }
  for (size_t i = 0; i < listing.size(); i++) {
    const qstring& name = listing[i];
    names_.insert(name);
    // The listing's own word on the kind (a link is never a folder here);
    // only where it has none is the name looked up.
    bool folder = kinds[i] == ListedKind::kFolder ||
                  (kinds[i] == ListedKind::kUnknown && SyncFileInfo(path_join(folder_, name).c_str()).IsFolder());
    if (folder) subfolders_.push_back(name);
  }
  listed_ = true;
}

void ScanFolderJob::Complete(SyncFilesController* c) {
  if (c->GetErrorCode() != 0 || !listed_) return;
  auto next = fed_any_ ? names_.upper_bound(last_fed_) : names_.begin();
  if (next != names_.end()) {
    // Several names a step: their checks run beside each other.
    for (size_t fed = 0; next != names_.end() && fed < SyncFilesController::kOverlappingLooks; ++next, ++fed) {
      c->OnFsEvent(path_join(folder_, *next), false);
      fed_any_ = true;
      last_fed_ = *next;
    }
    c->QueueJob(new ScanFolderJob(c, *this));
    return;
  }
  if (subfolder_cursor_ >= subfolders_.size()) {
    c->ProcessFileList(folder_, names_);
    return;
  }
  qstring sub = path_join(folder_, subfolders_[subfolder_cursor_++]);
  SyncFileEntry* entry = c->FindEntry(c->MakeRelativePath(sub));
  // A folder that became an entry during this scan has a scan of its own.
  if (entry && !entry->HasFlag(SyncFileEntry::kIgnored) && !c->IsScannedAsNewFolder(sub))
    c->QueueJob(new ScanFolderJob(c, sub, scan_root_, journal_));
  c->QueueJob(new ScanFolderJob(c, *this));
}

// ---------------------------------------------------------------------------
// ScanTrashJob

ScanTrashJob::ScanTrashJob(std::shared_ptr<SyncTrashFolder> archive, const qstring& root, std::set<qstring> keep,
                           std::shared_ptr<FolderJournal> journal, SyncDb* db)
    : streams_path_(path_join(root, ".sync/Streams")),
      archive_(std::move(archive)),
      journal_(std::move(journal)),
      start_(seconds_clock()),
      keep_(std::move(keep)),
      db_(db) {}

void ScanTrashJob::Perform(SyncFilesController*) {
  if (journal_) journal_->Write("scan trash job for path \"%s\"", streams_path_.c_str());
  if (!archive_) return;
  archive_->Scan(&removed_);
  uint32_t count = 0;
  int64_t bytes = 0;
  archive_->ScanFolder(streams_path_, &keep_, &count, &bytes);
}

void ScanTrashJob::Complete(SyncFilesController* c) {
  keep_.clear();
  if (!removed_.empty() && db_) {
    db_->BeginTransaction();
    for (const SyncTrashFolder::Hash& hash : removed_) db_->RemoveDeletedFile(hash.data());
    db_->CommitTransaction();
    removed_.clear();
  }
  c->OnTrashScanFinished(start_);
}

// ---------------------------------------------------------------------------
// RecheckFilesForUsersJob

int32_t RecheckFilesForUsersJob::Setup(SyncFilesController* c) {
  const std::shared_ptr<FolderKey>& key = c->GetKey();
  const FolderAccessCheck* list = key && key->GetKind() == FolderKey::kManaged ? key->GetAccessCheck() : nullptr;
  SyncFileEntryTree* tree = c->GetTree();
  // Nothing to check (no list, no tree, no user named) still goes through
  // the disk work, which then has nothing to move.
  if (!list || !tree || users_.empty()) return kEntryJobPerform;
  // Children come before their parents: a folder leaves only when nothing
  // below it stays.
  std::set<const SyncNode*> leaving;
  for (DepthFirstIterator it = DepthFirstIterator::Begin(tree->GetRoot()); !it.Done(); it.next()) {
    SyncNode* node = it.Get();
    SyncFileEntry* entry = node->entry;
    if (!entry) continue;
    const std::string user(reinterpret_cast<const char*>(entry->GetUserBytes()), SyncFileEntry::kUserSize);
    if (users_.count(user) == 0 || list->HasValidWriteForFile(*entry)) continue;
    bool emptied = true;
    for (uint32_t i = 0; i < node->children.size() && emptied; i++) emptied = leaving.count(node->children[i]) != 0;
    if (!emptied) {
      c->Journal("Bad ACL for folder \"%s\", kept: it holds versions that stand", entry->GetPath().c_str());
      continue;
    }
    c->Journal("Bad ACL for file \"%s\"", entry->GetPath().c_str());
    entry->RemoveLoadedTorrent();
    leaving.insert(node);
    rejected_.push_back(Rejected{SyncFileEntryRef(entry), std::make_unique<SyncFileEntry>(*entry)});
  }
  return kEntryJobPerform;
}

void RecheckFilesForUsersJob::Perform(SyncFilesController* c) {
  SyncTrashFolder* archive = c->GetArchive();
  if (!archive) return;
  // A removal has nothing of its own on disk: whatever lies at its path is
  // another version's. A folder's known content went before it; what is
  // left in it the index never saw, and the folder stays for it.
  for (const Rejected& r : rejected_) {
    if (!r.copy->IsCreated()) continue;
    if (r.copy->GetType() == SyncFileEntry::kFolder)
      remove_directory(r.copy->GetPath().c_str());
    else
      archive->MoveEntryToTrash(*r.copy);
  }
}

void RecheckFilesForUsersJob::Complete(SyncFilesController* c) {
  for (const Rejected& r : rejected_) {
    SyncFileEntry* entry = r.ref.Get();
    if (!entry) continue;  // a newer version came meanwhile
    if (!c->RemoveEntryFromTrees(entry->GetNode()))
      c->Journal("entry \"%s\" stays in the tree: versions below it stand", entry->GetLogicalPath().c_str());
  }
}
