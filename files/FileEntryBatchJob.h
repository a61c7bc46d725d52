// Remote entry jobs of one folder's children, taken through the queue as one
// job: each is set up on the sync thread in turn, their disk work runs on
// the disk I/O thread as one hand-over, and their completions run together
// on the sync thread (so their entries are saved in one transaction). A
// merge of many entries otherwise cost two thread hops and a queue advance
// for each entry.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "files/EntryJob.h"
#include "files/FileEntryJob.h"

class FileEntryBatchJob : public BaseEntryJob {
 public:
  // The most entries one batch takes: its disk work holds the disk I/O
  // thread for about this many entries' work.
  static constexpr size_t kMaxJobs = 128;

  FileEntryBatchJob() = default;
  ~FileEntryBatchJob() override;

  // The jobs of `jobs` in order, cut into batches of siblings: a job whose
  // path has another parent than the batch's, or repeats a path of it,
  // starts the next batch (a job below a folder that an earlier job makes
  // must wait until that one is complete). A batch of one is the job itself.
  static std::vector<BaseEntryJob*> Group(std::vector<std::unique_ptr<FileEntryJob>>& jobs);

  const char* GetName() const override { return "FileEntryBatchJob"; }
  uint32_t GetPriority() const override { return 1; }
  Overlap OverlapKind() const override { return Overlap::kRemoteEntry; }
  // The folder whose children the batch applies.
  const qstring& GetScope() const override { return scope_; }
  // Started only through SetupQueued, which sets up each of its jobs.
  int32_t Setup(SyncFilesController* controller) override;
  int32_t SetupQueued(SyncFilesController* controller, const char* queue_sizes) override;
  void Perform(SyncFilesController* controller) override;
  void Complete(SyncFilesController* controller) override;

  size_t Size() const { return jobs_.size(); }

 private:
  std::vector<std::unique_ptr<FileEntryJob>> jobs_;
  qstring scope_;
};
