// The job that gives an entry shown under a conflict name its own name on
// disk back, once the entry that caused the clash is gone.
#pragma once

#include <memory>

#include "files/EntryJob.h"
#include "files/SyncFileEntry.h"

// Gives an entry shown under a conflict name its own name on disk back.
class FixConflictNameJob : public BaseEntryJob {
 public:
  explicit FixConflictNameJob(SyncFileEntry* entry) : BaseEntryJob(entry) {}

  const char* GetName() const override { return "FixConflictNameJob"; }
  int32_t Setup(SyncFilesController* controller) override;
  void Perform(SyncFilesController* controller) override;
  void Complete(SyncFilesController* controller) override;

 private:
  std::unique_ptr<SyncFileEntry> copy_;
  bool fixed_ = false;
};
