// How a files controller posts its jobs to the disk I/O thread: each job goes
// in a DiskIOBatchJob that holds it and its controller alive and completes on
// the owner the batch was made for (the sync thread for a files controller).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "transfer/DiskIOController.h"
#include "transfer/diskio.h"

class DiskIOBatchJob : public DiskIO::Job {
 public:
  DiskIOBatchJob(std::shared_ptr<SyncFilesController> handler, std::shared_ptr<DiskIOController::Job> job);

  void Complete() override;
  void Execute() override;
  bool NeedsRetry() override;

 private:
  std::shared_ptr<SyncFilesController> handler_;
  std::shared_ptr<DiskIOController::Job> job_;
};

class DiskIOBatch {
 public:
  // Completes on `owner`: for a files controller the sync thread's owner id
  // (SyncMessageThread::completion_key).
  explicit DiskIOBatch(uint32_t owner) : owner_(owner) {}
  DiskIOBatch(const DiskIOBatch&) = delete;
  DiskIOBatch& operator=(const DiskIOBatch&) = delete;

  // Lists the job, then flushes the list.
  void Post(const std::shared_ptr<SyncFilesController>& handler, std::shared_ptr<DiskIOController::Job> job);
  // Queues every listed job, in list order, with `handler`; empties the list.
  void Flush(const std::shared_ptr<SyncFilesController>& handler);

  uint32_t owner() const { return owner_; }

 private:
  std::vector<std::shared_ptr<DiskIOController::Job>> list_;
  uint32_t owner_;
};
