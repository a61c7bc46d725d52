// The desktop logic (see SyncDesktopLogic.h). Lock order: the core lock may
// be held when the logic's own mutex is taken, never the other way round:
// the queue is moved out under the mutex and run without it, and a completed
// download's task is taken out under the mutex and run without it.
#include "desktop/SyncDesktopLogic.h"

#include <utility>

#include "EventNotifications/SyncNotification.h"
#include "desktop/DesktopLogicSystem.h"
#include "files/PlaceholderNames.h"
#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "platform/Localize.h"
#include "runtime/CoreLock.h"

// Turns desktop requests into core calls. While the core is not ready, each request is queued, and
// RunPendingTasks runs the queue once; each queued lambda calls its own public method again, which
// then runs at once because ran_ is set. SelectiveSyncPath records a DownloadTask under mutex_,
// and the core's download-completed event takes it out again to open the file or notify; remote
// removal and folder removal drop matching tasks. The public actions take CoreLock themselves, and
// several release it before showing windows. GetInstance builds the single instance on first call
// over a new DesktopLogicSystem.
SyncDesktopLogic* SyncDesktopLogic::GetInstance() {
  // Never destroyed: folders keep it among their listeners until the end.
  static SyncDesktopLogic* instance = new SyncDesktopLogic(new DesktopLogicSystem());
  return instance;
}

bool SyncDesktopLogic::Defer(const char* name, std::function<int32_t()> action) {
  // Checked before the mutex: once the core reports ready, actions run at once even if
  // RunPendingTasks has not run yet.
  if (core_->IsReady()) return false;
  ScopedLock<RecursiveMutex> lock(mutex_);
  // After RunPendingTasks has swapped the queue out, nothing more is queued, so a replayed action
  // executes instead of queuing itself again.
  if (ran_) return false;
  pending_.emplace_back(name, std::move(action));
  return true;
}

bool SyncDesktopLogic::RunPendingTasks() {
  std::vector<std::pair<const char*, std::function<int32_t()>>> tasks;
  {
    ScopedLock<RecursiveMutex> lock(mutex_);
    // Set before any task runs so each replayed action passes Defer. The tasks run outside the
    // mutex to keep the lock order.
    ran_ = true;
    tasks.swap(pending_);
  }
  int32_t last = -1;
  for (auto& [name, run] : tasks) {
    last = run();
    // Defer cannot queue once ran_ is set, so kQueued here is logged and asserted as an error.
    if (last == kQueued) {
      log_error("SyncDesktopLogic: the queued %s was queued again", name);
      qv_assert(false);
    }
  }
  // Only the last task's code counts: results 0 then 405 give false, 405 then 0 give true.
  return !tasks.empty() && last == kOk;
}

int32_t SyncDesktopLogic::ShareFolder(const qstring& path, bool copy_key, bool read_only) {
  CoreLock lock;
  // The lambda copies the arguments and calls this method again when replayed.
  if (Defer("ShareFolder", [this, path, copy_key, read_only] { return ShareFolder(path, copy_key, read_only); })) {
    // Folder id 0 with kQueued reports the share as pending.
    core_->TellNewShare(0, kQueued, read_only);
    return kQueued;
  }
  if (!core_->IsDirectory(path)) {
    log_info(0, "Share Folder: error, folder does not exist");
    // The core lock is released while the error window shows and retaken for TellNewShare.
    lock.Unlock();
    core_->ShowErrorWindow(kNotAFolder, path, qstring());
    lock.Lock();
    core_->TellNewShare(0, kNotAFolder, read_only);
    return kNotAFolder;
  }
  DesktopShareFolder folder;
  // When FindShareFolder answers false, the path goes to SendSharePathEvent and the result is kOk;
  // otherwise folder.refusal decides.
  if (!core_->FindShareFolder(path, read_only, &folder)) {
    lock.Unlock();
    core_->SendSharePathEvent(path);
    return kOk;
  }
  int32_t result = folder.refusal;
  // The folder id is reported only on success; a refusal reports 0 with its code.
  core_->TellNewShare(result == kOk ? folder.folder_id : 0, result, read_only);
  // The error window, clipboard, notification and share window all run without the core lock.
  lock.Unlock();
  if (result != kOk) {
    core_->ShowErrorWindow(result, path, qstring());
    return result;
  }
  // The key text is copied and a notification shown only with copy_key and a secret key; otherwise
  // the folder's share window opens.
  if (copy_key && folder.secret_key) {
    qstring title = LocalizeString("Key copied to clipboard");
    qstring text =
        string_fmt(LocalizeString(read_only ? "\"%s\" - Read-Only" : "\"%s\" - Read & Write"), folder.name.c_str());
    core_->CopyText(folder.key_text);
    core_->Notify(std::make_shared<SyncNotificationDoNothing>("Offer", title, text, 1));
  } else {
    core_->OpenShareWindow(folder.folder_id);
  }
  return kOk;
}

int32_t SyncDesktopLogic::OpenUrl(const qstring& link) {
  // The link itself may carry a key: it is not logged.
  log_debug(0x2, "OpenURL URL");
  // The core lock is taken only when queuing, to report kQueued through TellLinkShare; the link
  // opens without it.
  if (Defer("OpenUrl", [this, link] { return OpenUrl(link); })) {
    log_debug(0x2, "OpenURL delayed");
    CoreLock lock;
    core_->TellLinkShare(kQueued);
    return kQueued;
  }
  core_->OpenLinkInUI(link);
  return kOk;
}

int32_t SyncDesktopLogic::SelectiveSyncPath(const qstring& path, bool open) {
  if (Defer("SelectiveSyncPath", [this, path, open] { return SelectiveSyncPath(path, open); })) return kQueued;
  log_debug(0x2, "Set selective sync path \"%s\"", path.c_str());
  CoreLock lock;
  DesktopEntry entry;
  // Any nonzero ResolveEntry code becomes kUnresolved, whereas RemoveSyncFile returns the code
  // itself.
  if (int32_t code = core_->ResolveEntry(path, &entry)) {
    log_info(0, "SelectiveSyncPath: Unable to find entry for path \"%s\" error %d", path.c_str(), code);
    lock.Unlock();
    core_->ShowErrorWindow(kUnresolved, qstring(), path);
    return kUnresolved;
  }
  DesktopFolderState state = core_->FolderState(entry.folder_id);
  if (!state.enabled) {
    lock.Unlock();
    // A disabled folder shows window code 407 but returns kFolderDisabled.
    core_->ShowErrorWindow(407, entry.folder_path, entry.full_path);
    return kFolderDisabled;
  }
  int32_t result = kOk;
  // Paused is checked first, so a paused, non-selective folder gives kPaused.
  if (state.paused) {
    result = kPaused;
  } else if (!state.selective) {
    result = kNotSelective;
  }
  // The selection goes on: the page tells the user why nothing arrives yet.
  if (result != kOk) core_->ShowErrorWindow(result, entry.folder_path, entry.full_path);
  // A failed selection returns kNoEntry and records no task.
  if (!core_->SelectForDownload(entry)) {
    log_info(0, "SelectiveSyncPath: Unable to select for download \"%s\"", path.c_str());
    return kNoEntry;
  }
  {
    // The core lock is still held while mutex_ is taken, which is the allowed order. Dropping any
    // earlier task for the same path first keeps at most one task per path. The time recorded is
    // measured against kOpenWithinSeconds.
    ScopedLock<RecursiveMutex> tasks(mutex_);
    DropTasks(entry.folder_id, &entry.relative);
    downloads_.push_back({entry, seconds_clock(), open});
  }
  // Passes this object as the listener, so the folder's completion and removal events reach the
  // handlers below.
  core_->FollowFolder(entry.folder_id, this);
  // With no providing peer, kNoPeer replaces any earlier kPaused or kNotSelective. The task stays
  // recorded.
  if (!core_->AnyPeerCanProvide(entry)) {
    core_->ShowErrorWindow(kNoPeer, qstring(), entry.full_path);
    result = kNoPeer;
  }
  core_->ReportFileAction("select");
  return result;
}

int32_t SyncDesktopLogic::RemoveSyncFile(const qstring& path, bool completely) {
  log_debug(0x2, "Remove \"%s\"", path.c_str());
  if (Defer("RemoveSyncFile", [this, path, completely] { return RemoveSyncFile(path, completely); })) return kQueued;
  CoreLock lock;
  DesktopEntry entry;
  // ResolveEntry's own code is returned unchanged.
  if (int32_t code = core_->ResolveEntry(path, &entry)) {
    log_info(0, "RemoveSyncFile: Unable to find entry for path \"%s\" error %d", path.c_str(), code);
    return code;
  }
  core_->RemoveFromDevice(entry, completely);
  core_->ReportFileAction(completely ? "remove all" : "remove");
  return kOk;
}

int32_t SyncDesktopLogic::StopDownloadingFile(const qstring& path) {
  log_debug(0x2, "Stop \"%s\"", path.c_str());
  if (Defer("StopDownloadingFile", [this, path] { return StopDownloadingFile(path); })) return kQueued;
  CoreLock lock;
  DesktopEntry entry;
  if (int32_t code = core_->ResolveEntry(path, &entry)) {
    log_info(0, "StopDownloadingFile: Unable to find entry for path \"%s\" error %d", path.c_str(), code);
    return code;
  }
  core_->CancelDownload(entry);
  core_->ReportFileAction("cancel");
  return kOk;
}

int32_t SyncDesktopLogic::SharePaths(const std::vector<qstring>& paths) {
  bool folder = false;
  {
    // The lock covers only the directory checks; ShareFolder takes it again itself.
    CoreLock lock;
    for (const qstring& p : paths) {
      if (core_->IsDirectory(p)) {
        folder = true;
        break;
      }
    }
  }
  if (!folder) {
    log_info(0, "Share paths: no folder among %d path(s)", static_cast<int>(paths.size()));
    return kNotAFolder;
  }
  // Checked after the folder test: two files and no folder give kNotAFolder, while a folder among
  // two paths gives kOneFolderAtATime.
  if (paths.size() > 1) {
    core_->ShowErrorWindow(kOneFolderAtATime, qstring(), qstring());
    return kOneFolderAtATime;
  }
  // Here the single path is a folder.
  return ShareFolder(paths[0], false, false);
}

int32_t SyncDesktopLogic::OpenPath(const qstring& path) {
  bool folder = false, file = false;
  {
    CoreLock lock;
    folder = core_->IsDirectory(path);
    // IsFile is asked only for non-folders, so at most one flag is set.
    file = !folder && core_->IsFile(path);
  }
  // The core lock is released before dispatching; each target takes it again.
  if (folder) return SharePaths({path});
  if (file && IsPlaceholderPath(path.c_str())) return SelectiveSyncPath(path, true);
  log_info(0, "Open path: neither a folder nor a placeholder file, left");
  return kNotAFolder;
}

void SyncDesktopLogic::AddPathsToSync(const std::vector<qstring>& paths) {
  // Results, kQueued included, are dropped. With open false, completions only notify.
  for (const qstring& p : paths) SelectiveSyncPath(p, false);
}

void SyncDesktopLogic::OnFileDownloadCompleted(SyncFileEntry* entry, SyncFolder* folder) {
  DesktopEntry done;
  if (!core_->Identify(entry, folder, &done)) return;
  // A completion in a folder that is no longer selective returns early and leaves its task
  // recorded.
  if (folder && !core_->FolderState(done.folder_id).selective) return;
  DownloadTask task;
  {
    ScopedLock<RecursiveMutex> lock(mutex_);
    auto it = downloads_.begin();
    // Matches by folder id and relative path; the first match is taken, and SelectiveSyncPath
    // keeps at most one per path.
    while (it != downloads_.end() && !(it->entry.folder_id == done.folder_id && it->entry.relative == done.relative))
      ++it;
    if (it == downloads_.end()) return;
    task = std::move(*it);
    downloads_.erase(it);
  }
  // Run after the mutex is released, since it calls into the core.
  RunDownloadTask(task);
}

void SyncDesktopLogic::RunDownloadTask(const DownloadTask& task) {
  // Example: a file selected with open at second 100 is opened if it completes at 160 (60 <= 60);
  // at 161 a notification is shown instead.
  if (task.open && seconds_clock() - task.created <= kOpenWithinSeconds) {
    core_->OpenFile(task.entry.full_path);
    return;
  }
  qstring title = LocalizeString("File received");
  qstring text = string_fmt(LocalizeString("%s is now available on your device."), task.entry.name.c_str());
  core_->Notify(std::make_shared<SyncNotificationOpenPath>("File received", title, text, task.entry.full_path, 0));
}

void SyncDesktopLogic::OnRemoteFileRemoved(SyncFileEntry* entry, SyncFolder* folder, const PeerID&) {
  DesktopEntry gone;
  if (!core_->Identify(entry, folder, &gone)) return;
  ScopedLock<RecursiveMutex> lock(mutex_);
  // Only the removed path's task is dropped.
  DropTasks(gone.folder_id, &gone.relative);
}

void SyncDesktopLogic::DropFolderTasks(SyncFolder* folder) {
  DesktopEntry any;
  if (!core_->Identify(nullptr, folder, &any)) return;
  ScopedLock<RecursiveMutex> lock(mutex_);
  // A null relative drops every task of the folder.
  DropTasks(any.folder_id, nullptr);
}

void SyncDesktopLogic::DropTasks(uint64_t folder_id, const qstring* relative) {
  std::erase_if(downloads_, [&](const DownloadTask& task) {
    return task.entry.folder_id == folder_id && (!relative || task.entry.relative == *relative);
  });
}

void SyncDesktopLogic::OnSyncFolderRemoved(SyncFolder* folder, bool) { DropFolderTasks(folder); }

void SyncDesktopLogic::OnSyncFolderDestroyed(SyncFolder* folder) { DropFolderTasks(folder); }

// The count is taken under mutex_ but may change as soon as the lock is released.
size_t SyncDesktopLogic::pending_count() {
  ScopedLock<RecursiveMutex> lock(mutex_);
  return pending_.size();
}

size_t SyncDesktopLogic::download_task_count() {
  ScopedLock<RecursiveMutex> lock(mutex_);
  return downloads_.size();
}
