// The watcher's batches: records are queued by the event stream's reader and
// taken once a second by the worker, which pairs the halves of moves by what
// is on disk now (see SyncFolderNotify.h).
#include "files/SyncFolderNotify.h"

#include <algorithm>

#include "foundation/Clock.h"
#include "foundation/Event.h"
#include "foundation/qvlog.h"
#include "transfer/SyncFileInfo.h"

namespace {

constexpr uint32_t kKindBits = kFsEventItemIsFile | kFsEventItemIsDir | kFsEventItemIsSymlink;
constexpr int64_t kBatchIntervalMs = 1000;

const char* const kFlagNames[] = {
    "kFSEventStreamEventFlagMustScanSubDirs",
    "kFSEventStreamEventFlagUserDropped",
    "kFSEventStreamEventFlagKernelDropped",
    "kFSEventStreamEventFlagEventIdsWrapped",
    "kFSEventStreamEventFlagHistoryDone",
    "kFSEventStreamEventFlagRootChanged",
    "kFSEventStreamEventFlagMount",
    "kFSEventStreamEventFlagUnmount",
    "kFSEventStreamEventFlagItemCreated",
    "kFSEventStreamEventFlagItemRemoved",
    "kFSEventStreamEventFlagItemInodeMetaMod",
    "kFSEventStreamEventFlagItemRenamed",
    "kFSEventStreamEventFlagItemModified",
    "kFSEventStreamEventFlagItemFinderInfoMod",
    "kFSEventStreamEventFlagItemChangeOwner",
    "kFSEventStreamEventFlagItemXattrMod",
    "kFSEventStreamEventFlagItemIsFile",
    "kFSEventStreamEventFlagItemIsDir",
    "kFSEventStreamEventFlagItemIsSymlink",
};

}  // namespace

qstring SyncFolderNotify::FlagNames(uint32_t flags) {
  qstring out;
  for (size_t bit = 0; bit < sizeof kFlagNames / sizeof kFlagNames[0]; bit++) {
    if (!(flags & (1u << bit))) continue;
    if (!out.empty()) out += " | ";
    out += kFlagNames[bit];
  }
  return out;
}

SyncFolderNotify::SyncFolderNotify(SyncFolderNotifyCallback* callback, bool start_worker) : callback_(callback) {
  wake_event_ = CreateEvent(false, false);
  if (start_worker) worker_.start(WorkerMain, this);
}

SyncFolderNotify::~SyncFolderNotify() {
  stopping_ = true;
  SetEvent(wake_event_);
  worker_.join();
  {
    ScopedLock<RecursiveMutex> lock(paths_mutex_);
    paths_.clear();
    // The stream's reader signals the event: it ends first.
    stream_.reset();
  }
  CloseHandle(wake_event_);
}

void* SyncFolderNotify::WorkerMain(void* self) {
  SyncFolderNotify* notify = static_cast<SyncFolderNotify*>(self);
  // The wait follows the process clock, so tests with a fake clock move the
  // batches along with it.
  while (!notify->stopping_) {
    const uint64_t beat = get_milliseconds();
    notify->ProcessQueue();
    if (notify->stopping_) break;
    // With no record queued and no move half waiting, a batch would hand
    // over nothing: sleep until the stream queues a record (or the stop).
    if (notify->IsIdle()) WaitForEvent(notify->wake_event_, -1);
    // Then keep the once-a-second pace, so that the records of one burst
    // still come in one batch.
    while (!notify->stopping_) {
      const int64_t left = kBatchIntervalMs - static_cast<int64_t>((get_milliseconds() - beat) % kBatchIntervalMs);
      if (!WaitForEvent(notify->wake_event_, left)) break;
    }
  }
  return nullptr;
}

void SyncFolderNotify::AddPath(const qstring& path) {
  ScopedLock<RecursiveMutex> lock(paths_mutex_);
  if (std::find(paths_.begin(), paths_.end(), path) != paths_.end()) return;
  paths_.push_back(path);
  if (!stream_) {
    stream_ = std::make_unique<FsEventStream>(this);
    // Without an event queue the roots stay unwatched until the next change
    // of the path set tries again.
    if (stream_->Start() != 0) {
      stream_.reset();
      return;
    }
  }
  stream_->AddRoot(path);
}

void SyncFolderNotify::RemovePath(const qstring& path) {
  ScopedLock<RecursiveMutex> lock(paths_mutex_);
  auto it = std::find(paths_.begin(), paths_.end(), path);
  if (it == paths_.end()) return;
  paths_.erase(it);
  if (!stream_) return;
  stream_->RemoveRoot(path);
  if (paths_.empty()) stream_.reset();
}

std::vector<qstring> SyncFolderNotify::GetPaths() const {
  ScopedLock<RecursiveMutex> lock(paths_mutex_);
  return paths_;
}

void SyncFolderNotify::OnFsEvents(const std::vector<FsEvent>& events) {
  if (events.empty()) return;
  bool was_empty;
  {
    ScopedLock<RecursiveMutex> lock(queue_mutex_);
    was_empty = queue_.empty();
    queue_.insert(queue_.end(), events.begin(), events.end());
  }
  // Only the first record can find the worker asleep.
  if (was_empty) SetEvent(wake_event_);
}

bool SyncFolderNotify::IsIdle() {
  if (has_source_) return false;
  ScopedLock<RecursiveMutex> lock(queue_mutex_);
  return queue_.empty();
}

bool SyncFolderNotify::IsQueued(const qstring& path) {
  ScopedLock<RecursiveMutex> lock(queue_mutex_);
  for (const FsEvent& e : queue_)
    if (e.path == path.c_str()) return true;
  return false;
}

bool SyncFolderNotify::ItemIsThere(const qstring& path, uint32_t flags) {
  SyncFileInfo info(path.c_str());
  if (!info.Load()) return false;
  return ((flags & kFsEventItemIsFile) && info.IsFile()) || ((flags & kFsEventItemIsDir) && info.IsFolder()) ||
         ((flags & kFsEventItemIsSymlink) && info.IsSymlink());
}

bool SyncFolderNotify::IsPureRename(uint32_t flags) {
  uint32_t change = flags & (kFsEventItemCreated | kFsEventItemRemoved | kFsEventItemRenamed | kFsEventItemModified);
  uint32_t kind = flags & kKindBits;
  return change == kFsEventItemRenamed &&
         (kind == kFsEventItemIsFile || kind == kFsEventItemIsDir || kind == kFsEventItemIsSymlink);
}

void SyncFolderNotify::ProcessQueue() {
  std::vector<FsEvent> batch;
  {
    ScopedLock<RecursiveMutex> lock(queue_mutex_);
    batch.swap(queue_);
  }
  callback_->BeginEvents();
  // The other half never came: the item left every watched root.
  if (batch.empty()) ResolveSource();
  for (const FsEvent& event : batch) HandleEvent(event);
  callback_->EndEvents();
}

void SyncFolderNotify::ResolveSource() {
  if (!has_source_) return;
  callback_->OnNotifyFileChange(source_);
  has_source_ = false;
}

void SyncFolderNotify::HandleEvent(const FsEvent& event) {
  qstring path(event.path.data(), event.path.size());
  uint32_t flags = event.flags;
  // Only the next record can be the other half of a waiting move-away, and
  // only when the move ids, where known, agree.
  if (has_source_ &&
      (!(flags & kFsEventItemRenamed) || (source_move_id_ && event.move_id && source_move_id_ != event.move_id)))
    ResolveSource();
  log_debug(0x4, "SyncFolderNotify: got event for file %s %s", path.c_str(), FlagNames(flags).c_str());
  if (flags & kFsEventMustScanSubDirs) {
    // What happened below the path is unknown; the record itself names no
    // change of its own.
    callback_->OnNotifyMustRescan(path);
    return;
  }
  if (!(flags & (kKindBits | kFsEventRootChanged))) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  // The daemon's own writes to its temporary names come by the thousand
  // while it downloads: nothing is looked up for them.
  if (!(flags & (kFsEventItemRenamed | kFsEventRootChanged)) && callback_->IgnoresChangesAt(path)) return;
  bool there = ItemIsThere(path, flags);
  bool attr = (flags & kFsEventItemXattrMod) != 0;

  if (!(flags & kFsEventItemRenamed)) {
    if (flags & kFsEventRootChanged)
      callback_->OnNotifyFileRename(path, qstring());
    else
      callback_->OnNotifyFileChange(path);
    if (there && attr) callback_->OnNotifyAttrChange(path);
    return;
  }
  if (has_source_ && there) {
    if (IsPureRename(source_flags_) && IsPureRename(flags)) {
      callback_->OnNotifyFileRename(source_, path);
    } else {
      callback_->OnNotifyFileChange(source_);
      callback_->OnNotifyFileChange(path);
    }
    has_source_ = false;
    if (attr) callback_->OnNotifyAttrChange(path);
    return;
  }
  if (has_source_) {
    callback_->OnNotifyFileChange(source_);
    source_ = path;
    source_flags_ = flags;
    source_move_id_ = event.move_id;
    return;
  }
  if (there) {
    callback_->OnNotifyFileChange(path);
    if (attr) callback_->OnNotifyAttrChange(path);
    return;
  }
  has_source_ = true;
  source_ = path;
  source_flags_ = flags;
  source_move_id_ = event.move_id;
}
