// Files-controller jobs on the disk I/O thread: the batch that queues them
// with the owner id it was given, and the disk job that carries one.
#include "transfer/DiskIOBatch.h"

#include <utility>

DiskIOBatchJob::DiskIOBatchJob(std::shared_ptr<SyncFilesController> handler, std::shared_ptr<DiskIOController::Job> job)
    : handler_(std::move(handler)), job_(std::move(job)) {}

void DiskIOBatchJob::Complete() {
  if (job_) job_->Complete(handler_.get());
}

void DiskIOBatchJob::Execute() {
  if (job_) job_->Perform(handler_.get());
}

bool DiskIOBatchJob::NeedsRetry() { return job_ && job_->NeedsRetry(); }

void DiskIOBatch::Post(const std::shared_ptr<SyncFilesController>& handler,
                       std::shared_ptr<DiskIOController::Job> job) {
  list_.push_back(std::move(job));
  Flush(handler);
}

void DiskIOBatch::Flush(const std::shared_ptr<SyncFilesController>& handler) {
  // Taken out first: a carrier refused by a stopping queue is destroyed at
  // once, and what its job's destructor does must not meet a list in use.
  std::vector<std::shared_ptr<DiskIOController::Job>> jobs;
  jobs.swap(list_);
  for (std::shared_ptr<DiskIOController::Job>& job : jobs) {
    const bool file_job = job && job->OnFileWorker();
    DiskIOBatchJob* carrier = new DiskIOBatchJob(handler, std::move(job));
    carrier->owner = owner_;
    if (file_job)
      DiskIO::AddFileJob(carrier);
    else
      DiskIO::AddJob(carrier);
  }
}
