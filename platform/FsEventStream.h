// File-system change events of whole folder trees, as (path, flags) records
// with the event flag bits the folder watcher reads: the item's kind, created,
// removed, modified, renamed (both halves of a move, adjacent, old path
// first), attributes changed, the watched root itself changed, and "must
// rescan" when events were lost. Built on inotify: one watch per folder,
// added as folders appear; the process's own changes are reported too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum FsEventFlag : uint32_t {
  kFsEventMustScanSubDirs = 0x1,  // events below the path were lost: rescan it
  kFsEventUserDropped = 0x2,      // a folder could not be watched (watch limit)
  kFsEventKernelDropped = 0x4,    // the system's event queue overflowed
  kFsEventRootChanged = 0x20,     // a watched root was moved or deleted
  kFsEventItemCreated = 0x100,
  kFsEventItemRemoved = 0x200,
  kFsEventItemInodeMetaMod = 0x400,
  kFsEventItemRenamed = 0x800,
  kFsEventItemModified = 0x1000,
  kFsEventItemXattrMod = 0x8000,
  kFsEventItemIsFile = 0x10000,
  kFsEventItemIsDir = 0x20000,
  kFsEventItemIsSymlink = 0x40000,
};

struct FsEvent {
  std::string path;
  uint32_t flags = 0;
  // The same non-zero number on both halves of one move; 0 when unknown.
  uint32_t move_id = 0;
  bool operator==(const FsEvent& o) const { return flags == o.flags && path == o.path && move_id == o.move_id; }
};

// Receives the events of one read, in order, on the stream's reader thread.
class FsEventSink {
 public:
  virtual ~FsEventSink() = default;
  virtual void OnFsEvents(const std::vector<FsEvent>& events) = 0;
};

class FsEventStream {
 public:
  // `sink` is not owned and must outlive the stream.
  explicit FsEventStream(FsEventSink* sink);
  // Stops the reader and drops every watch.
  ~FsEventStream();
  FsEventStream(const FsEventStream&) = delete;
  FsEventStream& operator=(const FsEventStream&) = delete;

  // Opens the system's event queue and starts the reader thread: 0, or the
  // error number.
  int Start();
  // Ends the reader thread; the roots stay registered.
  void Stop();

  // Watches `root` and every folder below it (links are not followed). A root
  // that is already registered is left as it is. 0, or the error number of
  // watching the root itself (the root stays registered; it is watched again
  // only when added anew). Running out of watches below the root is not an
  // error: an event with kFsEventMustScanSubDirs names the folder that could
  // not be watched.
  int AddRoot(const std::string& root);
  // Stops watching the root's tree, except the parts inside another root.
  void RemoveRoot(const std::string& root);
  std::vector<std::string> GetRoots() const;

  // The number of folders watched now.
  size_t WatchCount() const;
  // Whether a folder could not be watched because the system's limit of
  // watches was reached (since the stream was made).
  bool WatchLimitReached() const;

  // Tests: while paused the reader takes nothing from the system's queue, so
  // that a burst of changes can overflow it.
  void SetPausedForTest(bool paused);
  // Tests, while paused: what the system queued so far is dropped and the
  // stream reports a queue overflow, as if the queue had been too small.
  void ForceOverflowForTest();
  // Tests: the number of watches the stream may add before it behaves as if
  // the system's limit were reached (negative: no limit of its own).
  void SetWatchLimitForTest(int64_t limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
