// The interface of the jobs a files controller runs on its folder: disk work
// on the disk I/O thread (Perform, repeated while NeedsRetry asks), then the
// completion on the sync thread. The queue and the concrete jobs build on it.
#pragma once

class SyncFilesController;

class DiskIOController {
 public:
  // Never made by itself. The controller is the one the job was posted for
  // (the handler of its DiskIOBatch post); it is kept alive while the job is
  // on the disk I/O thread.
  class Job {
   public:
    Job() = default;
    virtual ~Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Asked on the disk I/O thread right after each Perform: true sends the
    // job to the back of the disk queue to perform again in a later batch.
    virtual bool NeedsRetry() { return false; }
    // The disk work, on the disk I/O thread.
    virtual void Perform(SyncFilesController* controller) = 0;
    // The completion, on the sync thread.
    virtual void Complete(SyncFilesController* controller) = 0;
    // The job's class name, for log lines.
    virtual const char* GetName() const = 0;
    // Its disk work touches only files no transfer uses any more: it runs
    // on the second disk worker (DiskIO::AddFileJob).
    virtual bool OnFileWorker() const { return false; }
  };
};
