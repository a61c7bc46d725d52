// The base of every job a files controller queues: its path, the checked
// reference to the entry it was made for, its priority, and the set-up that
// decides on the sync thread whether the job is dropped, performed on the
// disk I/O thread, or completed at once. Messages are jobs whose whole work
// runs in their set-up. Also the file-lock probe the jobs share.
#pragma once

#include <cstdint>

#include "files/SyncFileEntry.h"
#include "foundation/templates.h"
#include "transfer/DiskIOController.h"

class SyncFileEntryTree;
class SyncFilesController;
class SyncNode;

enum EntryJobState : int32_t {
  kEntryJobSkip = 0,      // dropped
  kEntryJobPerform = 1,   // Perform on the disk I/O thread, then Complete
  kEntryJobComplete = 2,  // Complete at once on the sync thread
};
// "SKIP", "PERFORM", "COMPLETE", or "UNKNOWN".
const char* EntryJobStateName(int32_t state);

class BaseEntryJob : public DiskIOController::Job {
 public:
  // No path, no entry.
  BaseEntryJob() = default;
  // For an entry: its logical path, and a reference when it is in a tree.
  explicit BaseEntryJob(SyncFileEntry* entry);
  // For a full path: the path relative to the root, and the entry there
  // (whose own logical path then replaces it) when there is one.
  BaseEntryJob(SyncFilesController* controller, const qstring& full_path);
  // When the controller had taken the job: tells it to move on to the next.
  ~BaseEntryJob() override;

  // 0, 1 or 2; higher runs first.
  virtual uint32_t GetPriority() const { return 1; }
  // Which jobs may run beside each other: jobs of one kind whose scopes are
  // unrelated, each reading and changing only its own entry and the objects
  // at its own path. kTransferWork: a finished download's work and a
  // transfer's messages; kLocalLook: the check of one path and the new-entry
  // job (kept apart from transfer work, whose disk work runs on another
  // thread and whose scopes name entries, not names on disk); kRemoteEntry:
  // the jobs that apply one entry of the tree to the disk. kAlone: the job
  // runs alone.
  enum class Overlap { kAlone, kTransferWork, kLocalLook, kRemoteEntry };
  virtual Overlap OverlapKind() const { return Overlap::kAlone; }
  // The path whose entry, with everything below it, the job acts on; "" for
  // the whole folder.
  virtual const qstring& GetScope() const { return path_; }
  virtual int32_t Setup(SyncFilesController* controller) = 0;
  // The controller found the job outdated before its set-up.
  virtual void OnOutdated(SyncFilesController* /*controller*/) {}
  // The queue's start of the job: the currency check (an outdated job is
  // skipped), then Setup, each with its journal line; `queue_sizes` is the
  // queue's lengths as the job was taken. The state Setup answered.
  virtual int32_t SetupQueued(SyncFilesController* controller, const char* queue_sizes);

  // Jobs of the queue carry no disk work unless they say so.
  void Perform(SyncFilesController*) override {}
  void Complete(SyncFilesController*) override {}

  const qstring& GetPath() const { return path_; }
  SyncFileEntryRef& GetEntryRef() { return ref_; }
  SyncFilesController* GetController() const { return controller_; }
  // Set by the queue when it starts the job; `ticket` names this run.
  void SetController(SyncFilesController* controller, uint64_t ticket) {
    controller_ = controller;
    ticket_ = ticket;
  }

 protected:
  SyncFilesController* controller_ = nullptr;
  uint64_t ticket_ = 0;
  qstring path_;
  SyncFileEntryRef ref_;
};

// A job whose work runs in Execute inside its set-up, on the sync thread.
class BaseEntryMessage : public BaseEntryJob {
 public:
  using BaseEntryJob::BaseEntryJob;
  uint32_t GetPriority() const override { return 2; }
  int32_t Setup(SyncFilesController* controller) override;
  virtual void Execute(SyncFilesController* controller) = 0;
};

// Whether the file can be locked for writing now: opened read-write without
// creating it, an exclusive lock asked without waiting (also against
// programs that lock records), the descriptor closed again. False when it
// cannot be opened or another process holds a lock on it.
bool CanLockFile(const char* path);
// The same for a file below a folder root, reached without following a
// link; errno tells why not (EAGAIN: another process holds a lock).
bool CanLockFile(const qstring& root, const qstring& path);

// The node at the components below the root of the tree, each matched first
// by a binary search on sync names and then, when that finds nothing or a
// node whose name on disk differs, by a walk comparing names on disk; null
// when a component matches no child.
SyncNode* FindNodeByComponents(const SyncFileEntryTree& tree, const PathVector& components);
// The child of `parent` whose name on disk is `name`, found the same way.
SyncNode* FindChildByDiskName(const SyncFileEntryTree& tree, SyncNode* parent, const qstring& name);
SyncNode* FindNodeByPathOnDisk(const SyncFileEntryTree& tree, const qstring& relative_path);
