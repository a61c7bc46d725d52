// The files controller's remote half: entries accepted from a peer become
// remote entry jobs, and the "FixFSErrors" task applies entries flagged with
// a file-system error again until their disk operation succeeds.
#include "files/FileEntryBatchJob.h"
#include "files/FileEntryJob.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncTreeIterator.h"
#include "foundation/SockAddr.h"
#include "runtime/CoreLock.h"
#include "runtime/ScheduledTask.h"
#include "runtime/settings.h"

void SyncFilesController::OnFilesFromRemote(std::vector<std::unique_ptr<SyncFileEntry>>& entries, int32_t peer,
                                            const SockAddr& peer_address) {
  Journal("got %d files from remote (%A)", static_cast<int32_t>(entries.size()), peer_address);
  if (!CheckMutexFile(false)) return;
  busy_ = true;
  std::vector<std::unique_ptr<FileEntryJob>> jobs;
  jobs.reserve(entries.size());
  for (const std::unique_ptr<SyncFileEntry>& entry : entries) {
    if (!entry || entry->GetState() == SyncFileEntry::kInvalid) {
      assert_failed(__FILE__, __LINE__);
      break;
    }
    jobs.push_back(std::make_unique<FileEntryJob>(entry.get(), peer, this));
  }
  // Siblings go through the queue together: one set-up turn, one disk
  // hand-over and one completion turn for each batch.
  for (BaseEntryJob* job : FileEntryBatchJob::Group(jobs)) QueueJob(job);
}

void SyncFilesController::QueueFileEntryJob(SyncFileEntry* entry) { QueueJob(new FileEntryJob(entry, -1, this)); }

bool SyncFilesController::ScheduleTasks() {
  CoreLock lock;
  fix_task_ = std::make_shared<ScheduledTask>(
      g_settings.sync_fix_fs_errors_interval,
      new ScheduledTaskVoidCallback<SyncFilesController, &SyncFilesController::OnFixFSErrors>(this), "FixFSErrors");
  fix_task_->Schedule("InitTasks");
  return true;
}

void SyncFilesController::ScheduleFixFsErrors(const char* reason) {
  if (fix_task_) fix_task_->Schedule(reason);
}

void SyncFilesController::OnFixFSErrors() { QueueFsErrorEntries(); }

void SyncFilesController::QueueFsErrorEntries() {
  if (!tree_) return;
  for (SyncTreeIterator it(tree_->GetRoot()); !it.Done(); it.Next()) {
    SyncFileEntry* e = it.Get()->entry;
    if (e && e->HasFlag(SyncFileEntry::kFsError)) QueueFileEntryJob(e);
  }
}
