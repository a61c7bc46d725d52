// Remote entry jobs of one folder's children run as one queue job (see
// FileEntryBatchJob.h).
#include "files/FileEntryBatchJob.h"

#include <set>
#include <utility>

#include "files/SyncFilesController.h"
#include "foundation/qvlog.h"
#include "runtime/CoreLock.h"
#include "transfer/RootedHandle.h"

namespace {

// The parent folder's path of a relative path ("" at the top).
qstring parent_path(const qstring& path) {
  size_t slash = path.rfind('/');
  return slash == qstring::npos ? qstring() : qstring(path.c_str(), slash);
}

}  // namespace

FileEntryBatchJob::~FileEntryBatchJob() = default;

std::vector<BaseEntryJob*> FileEntryBatchJob::Group(std::vector<std::unique_ptr<FileEntryJob>>& jobs) {
  std::vector<BaseEntryJob*> out;
  std::unique_ptr<FileEntryBatchJob> batch;
  std::set<qstring> names;
  auto close = [&] {
    if (!batch) return;
    if (batch->jobs_.size() == 1)
      out.push_back(batch->jobs_.front().release());
    else
      out.push_back(batch.release());
    batch.reset();
    names.clear();
  };
  for (std::unique_ptr<FileEntryJob>& job : jobs) {
    if (!job) continue;
    const qstring parent = parent_path(job->GetPath());
    if (batch && (batch->scope_ != parent || batch->jobs_.size() >= kMaxJobs || names.count(job->GetPath()) != 0))
      close();
    if (!batch) {
      batch = std::make_unique<FileEntryBatchJob>();
      batch->scope_ = parent;
    }
    names.insert(job->GetPath());
    batch->jobs_.push_back(std::move(job));
  }
  close();
  jobs.clear();
  return out;
}

int32_t FileEntryBatchJob::Setup(SyncFilesController*) {
  // The queue starts a batch through SetupQueued.
  return kEntryJobSkip;
}

int32_t FileEntryBatchJob::SetupQueued(SyncFilesController* c, const char* queue_sizes) {
  // Each job as the queue would start it alone, in order; those with disk
  // work stay for it.
  std::vector<std::unique_ptr<FileEntryJob>> kept;
  for (std::unique_ptr<FileEntryJob>& job : jobs_) {
    job->DeferStore();
    const int32_t state = job->SetupQueued(c, queue_sizes);
    if (state == kEntryJobComplete) job->Complete(c);
    if (state == kEntryJobPerform)
      kept.push_back(std::move(job));
    else if (state != kEntryJobSkip && state != kEntryJobComplete)
      qv_assert_fatal(!"entry job set-up answered an unknown state");
    job.reset();
  }
  // The versions that take objects of ours away are stored before any disk
  // work, in one transaction; those jobs end when it fails (and are tried
  // again later), the others go on.
  std::vector<SyncFileEntry*> first;
  for (std::unique_ptr<FileEntryJob>& job : kept)
    if (job->StoresFirst()) first.push_back(job->StoredEntry());
  if (!first.empty() && !c->SaveEntriesNow(first)) {
    std::vector<std::unique_ptr<FileEntryJob>> rest;
    for (std::unique_ptr<FileEntryJob>& job : kept) {
      if (!job->StoresFirst()) {
        rest.push_back(std::move(job));
        continue;
      }
      job->NotStored(c);
      job->Complete(c);
      job.reset();
    }
    kept = std::move(rest);
  }
  jobs_ = std::move(kept);
  return jobs_.empty() ? kEntryJobSkip : kEntryJobPerform;
}

void FileEntryBatchJob::Perform(SyncFilesController* c) {
  // Siblings below one folder: the folder is walked to from the root once
  // for all of them, and the disk thread waits for the core lock once for
  // all their names on disk, not once for each. Each job's first look comes
  // before any name is chosen, as it does for a job alone. The jobs were
  // set up together, so they share the root they took then.
  if (jobs_.empty()) return;
  RootedFolders folders(jobs_.front()->GetRoot());
  std::vector<FileEntryJob*> naming;
  for (std::unique_ptr<FileEntryJob>& job : jobs_)
    if (job->BeginPerform(&folders)) naming.push_back(job.get());
  if (!naming.empty()) {
    CoreLock lock;
    for (FileEntryJob* job : naming) job->ChooseDiskNameLocked(c);
  }
  for (std::unique_ptr<FileEntryJob>& job : jobs_) job->FinishPerform(c);
}

void FileEntryBatchJob::Complete(SyncFilesController* c) {
  for (std::unique_ptr<FileEntryJob>& job : jobs_) {
    job->Complete(c);
    job.reset();
  }
  jobs_.clear();
}
