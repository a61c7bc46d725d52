// The files controller's own messages: jobs of the highest priority whose
// work runs on the sync thread in their set-up, and the message that carries
// a job (or the "move on" signal) from another thread to the sync thread.
#pragma once

#include <cstdint>
#include <memory>

#include "files/EntryJob.h"
#include "runtime/SyncThreadMessage.h"

class PatternList;

// Runs SyncFilesController::QueueJob on the sync thread. A message that never
// runs (the sync thread is stopping) destroys its job unrun.
class QueueJobMessage : public SyncThreadMessage {
 public:
  // A job to queue, or (null) the end of the run named by `ended`.
  QueueJobMessage(std::shared_ptr<SyncFilesController> controller, BaseEntryJob* job, uint64_t ended = 0);
  ~QueueJobMessage() override;
  void Execute() override;

 private:
  std::shared_ptr<SyncFilesController> controller_;
  BaseEntryJob* job_;
  uint64_t ended_;
};

class ChangeSelectiveSyncModeMessage : public BaseEntryMessage {
 public:
  ChangeSelectiveSyncModeMessage(bool selective, bool second_flag) : selective_(selective), second_flag_(second_flag) {}
  const char* GetName() const override { return "ChangeSelectiveSyncModeMessage"; }
  void Execute(SyncFilesController* controller) override;

 private:
  bool selective_;
  bool second_flag_;
};

class ChangeOverwriteModeMessage : public BaseEntryMessage {
 public:
  explicit ChangeOverwriteModeMessage(bool overwrite) : overwrite_(overwrite) {}
  const char* GetName() const override { return "ChangeOverwriteModeMessage"; }
  void Execute(SyncFilesController* controller) override;

 private:
  bool overwrite_;
};

class ReloadPatternListMessage : public BaseEntryMessage {
 public:
  explicit ReloadPatternListMessage(PatternList* list) : list_(list) {}
  const char* GetName() const override { return "ReloadPatternListMessage"; }
  void Execute(SyncFilesController* controller) override;

 private:
  PatternList* list_;
};

class ChangeRootFolderMessage : public BaseEntryMessage {
 public:
  explicit ChangeRootFolderMessage(const qstring& root) : root_(root) {}
  const char* GetName() const override { return "ChangeRootFolderMessage"; }
  void Execute(SyncFilesController* controller) override;

 private:
  qstring root_;
};

class StartPeriodicScanMessage : public BaseEntryMessage {
 public:
  const char* GetName() const override { return "StartPeriodicScanMessage"; }
  void Execute(SyncFilesController* controller) override;
};

class NotifyConflictNameMessage : public BaseEntryMessage {
 public:
  explicit NotifyConflictNameMessage(const qstring& full_path) : full_path_(full_path) {}
  const char* GetName() const override { return "NotifyConflictNameMessage"; }
  void Execute(SyncFilesController* controller) override;

 private:
  qstring full_path_;
};
