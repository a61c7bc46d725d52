// The process's file-system watcher: it collects the change records of the
// watched roots and, once a second on its worker thread, turns them into
// calls on its callback: a changed path, a changed attribute, a rename from
// one path to another (the two halves of a move paired, also across batches),
// or a root whose events were lost and that must be scanned again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/Thread.h"
#include "foundation/templates.h"
#include "platform/FsEventStream.h"

struct Event;

class SyncFolderNotifyCallback {
 public:
  virtual ~SyncFolderNotifyCallback() = default;
  // Something at the path changed.
  virtual void OnNotifyFileChange(const qstring& path) = 0;
  // An extended attribute of the path changed.
  virtual void OnNotifyAttrChange(const qstring& path) = 0;
  // The object moved; an empty new path: a watched root itself was moved or
  // deleted.
  virtual void OnNotifyFileRename(const qstring& old_path, const qstring& new_path) = 0;
  // Not called by the watcher (the scanner answers it for others).
  virtual bool IsPathIgnored(const qstring& path) = 0;
  // Whether a change at the path would be dropped anyway (the folders' own
  // temporary names): the watcher then drops the record before it looks at
  // the disk for it. Records of renames still come.
  virtual bool IgnoresChangesAt(const qstring& path) = 0;
  // Around every batch, so that the callback can hold its lock across one.
  virtual void BeginEvents() = 0;
  virtual void EndEvents() = 0;
  // Changes at or below the path were lost (the event queue overflowed, or a
  // folder could not be watched): only a full scan finds them.
  virtual void OnNotifyMustRescan(const qstring& path) = 0;
};

class SyncFolderNotify : public FsEventSink {
 public:
  // The flag names of the log line, in bit order, joined by " | ".
  static qstring FlagNames(uint32_t flags);

  // `callback` is not owned. The worker starts at once unless told not to
  // (tests then hand batches over with ProcessQueue).
  explicit SyncFolderNotify(SyncFolderNotifyCallback* callback, bool start_worker = true);
  // Stops the worker, forgets every path and stops watching.
  ~SyncFolderNotify() override;
  SyncFolderNotify(const SyncFolderNotify&) = delete;
  SyncFolderNotify& operator=(const SyncFolderNotify&) = delete;

  // Watches a root (nothing when it is watched already, byte for byte).
  void AddPath(const qstring& path);
  // Stops watching the first equal root, if any.
  void RemovePath(const qstring& path);
  std::vector<qstring> GetPaths() const;

  // One batch: takes the queue and hands its records to the callback
  // between BeginEvents and EndEvents. The worker calls it once a second
  // while records come, and sleeps while none do.
  void ProcessQueue();
  // Appends records to the queue (the event stream's reader thread; tests).
  void OnFsEvents(const std::vector<FsEvent>& events) override;

  // Whether a record of the path waits in the queue (tests).
  bool IsQueued(const qstring& path);
  // The event stream (tests reach its test controls through it); null until
  // the first root is added.
  FsEventStream* stream() { return stream_.get(); }

 private:
  static void* WorkerMain(void* self);
  // Whether the item is at the path, with this spelling, of the kind named.
  static bool ItemIsThere(const qstring& path, uint32_t flags);
  // A rename with only the renamed bit of the change bits and one kind.
  static bool IsPureRename(uint32_t flags);
  void HandleEvent(const FsEvent& event);

  SyncFolderNotifyCallback* callback_;
  mutable RecursiveMutex paths_mutex_;  // the paths and the stream
  std::vector<qstring> paths_;
  std::unique_ptr<FsEventStream> stream_;

  RecursiveMutex queue_mutex_;
  std::vector<FsEvent> queue_;

  // The move-away half waiting for its other half (worker only). The other
  // half is the very next record (the stream keeps a move's halves adjacent,
  // also when they fall into two batches) and, when both carry one, has the
  // same move id: a move out followed by an unrelated move in is two
  // changes, not a rename.
  bool has_source_ = false;
  qstring source_;
  uint32_t source_flags_ = 0;
  uint32_t source_move_id_ = 0;
  // Tells the waiting move-away half as a change of its path.
  void ResolveSource();

  // Nothing queued and no move half waiting (worker only).
  bool IsIdle();

  Thread worker_;
  // Auto-reset: set by the stop and by the first record queued into an empty
  // queue.
  Event* wake_event_ = nullptr;
  std::atomic<bool> stopping_{false};
};
