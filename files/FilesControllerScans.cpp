// Full scans of a folder from its root, the archive clean-up that follows
// each, and the reconciliation of a folder listing with the entries the tree
// has on disk (entries missing from the listing are checked).
#include <cstring>

#include "files/FilesControllerStrategy.h"
#include "files/FixConflictNameJob.h"
#include "files/ScanJobs.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncNode.h"
#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "platform/Unicode.h"
#include "transfer/DiskIOBatch.h"

namespace {
constexpr uint32_t kLogFiles = 0x2;
}  // namespace

// Every scan job is counted, and a job that starts while a periodic scan runs is also counted in
// periodic_scan_jobs_, so that EndScanJob can tell when the last job of that scan ends.
void SyncFilesController::BeginScanJob() {
  running_scan_jobs_++;
  if (periodic_scan_running_) periodic_scan_jobs_++;
}

void SyncFilesController::EndScanJob() {
  running_scan_jobs_--;
  if (!periodic_scan_running_) return;
  // With two periodic jobs counted, the first end leaves 1 and returns; the second reaches 0 and
  // closes the periodic scan.
  if (--periodic_scan_jobs_ > 0) return;
  Journal("finished periodic scan for \"%s\"", root_.c_str());
  periodic_scan_running_ = false;
  first_periodic_scan_pending_ = false;
  new_folder_scans_.clear();
  StartTrashScan();
  // The flag keeps the report pending when the controller is busy now, so a later call made while
  // idle still reports the end exactly once.
  scan_end_unreported_ = true;
  ReportScanEndWhenIdle();
}

void SyncFilesController::ReportScanEndWhenIdle() {
  if (!scan_end_unreported_ || !IsIdle()) return;
  scan_end_unreported_ = false;
  listener_->OnFullScanFinished();
}

void SyncFilesController::StartTrashScan() {
  trash_scan_running_ = true;
  Journal("started trash scan for \"%s\"", root_.c_str());
  auto job = std::make_shared<ScanTrashJob>(archive_, root_, stream_store_names_, journal_, db_.get());
  // The lock yields null when no shared_ptr owns the controller; the batch needs that owner, so
  // the job then runs inline, Perform before Complete.
  std::shared_ptr<SyncFilesController> self = weak_from_this().lock();
  if (self && EnsureBatch()) {
    batch_->Post(self, job);
    return;
  }
  // Without a disk I/O thread to hand the work to, it runs here.
  job->Perform(this);
  job->Complete(this);
}

// start is in seconds from seconds_clock; a scan started at 100 and finished at 130 logs 30s, and
// the finish time becomes last_full_scan_time_.
void SyncFilesController::OnTrashScanFinished(int64_t start) {
  int64_t now = seconds_clock();
  Journal("finished trash scan for \"%s\" in %us", root_.c_str(), static_cast<uint32_t>(now - start));
  last_full_scan_time_ = now;
  trash_scan_running_ = false;
}

// names are the names found on disk in folder_path; FindEntryByPath gives null for the root path
// itself, hence the root fallback.
void SyncFilesController::ProcessFileList(const qstring& folder_path, const std::set<qstring>& names) {
  SyncNode* node = nullptr;
  if (SyncFileEntry* folder = strategy_ ? strategy_->FindEntryByPath(folder_path) : nullptr)
    node = folder->GetNode();
  else if (folder_path == root_ && tree_)
    node = tree_->GetRoot();
  if (!node) {
    Journal("Unable to process file list for path \"%s\" - no such entry", folder_path.c_str());
    return;
  }
  // Missing entries are only collected here, so OnFsEvent runs after the walk over children has
  // ended.
  std::vector<SyncFileEntry*> missing;
  for (uint32_t i = 0; i < node->children.size(); i++) {
    SyncNode* child_node = node->children[i];
    SyncFileEntry* c = child_node->entry;
    if (!c) continue;
    // Streams are not in a folder listing; a downloaded stream kept in a stream file only adds its
    // hash-formatted name to the set the trash scan receives.
    if (c->GetType() == SyncFileEntry::kStream) {
      if (c->IsDownloaded() && c->HasFlag(SyncFileEntry::kStreamInFile))
        stream_store_names_.insert(string_fmt("%H", c->GetFileHash()));
      continue;
    }
    if (c->HasFlag(SyncFileEntry::kFsError)) {
      log_info(kLogFiles, "FC[%04X]: skipping file \"%s\" - error creating on disk", static_cast<uint32_t>(log_id_),
               c->GetLogicalPath().c_str());
      continue;
    }
    bool placeholder = c->HasFlag(SyncFileEntry::kPlaceholder);
    // An entry that is neither downloaded nor a placeholder is not expected on disk, so its
    // absence means nothing.
    if (!c->IsDownloaded() && !placeholder) continue;
    qstring name = c->GetNameOnDisk();
    if (placeholder) name += c->GetPlaceholderExtension();
    if (!names.count(name)) {
      missing.push_back(c);
      continue;
    }
    // A stored name that differs from the file-system form of the entry's name marks an entry kept
    // on disk under another name; it is renamed back only when no other created sibling holds the
    // wanted name, compared case-insensitively, so "README" is blocked by a sibling "Readme".
    const char* stored = c->GetStoredNameOnDisk();
    if (!stored) continue;
    qstring wanted = GetFsName(c->GetName());
    if (wanted == stored) continue;
    bool used = false;
    for (uint32_t j = 0; j < node->children.size() && !used; j++) {
      SyncFileEntry* s = node->children[j]->entry;
      if (s && s != c && s->IsCreated() && CompareUTF8CaseInsensitive(s->GetNameOnDisk().c_str(), wanted.c_str()) == 0)
        used = true;
    }
    if (used) continue;
    Journal("Will try to fix conflict name for entry \"%s\"", c->GetPath().c_str());
    QueueJob(new FixConflictNameJob(c));
  }
  for (SyncFileEntry* c : missing) OnFsEvent(c->GetLocalPath(), false);
}
