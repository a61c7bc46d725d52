// The desktop actions that start outside the HTML interface: sharing a path,
// opening a link, asking for, removing or stopping a file of a selective
// folder. Actions that arrive before the core has loaded its state are queued
// (result 402) and run once, right after the state load. A selected file the
// user waits for is remembered by its folder id and path until its download
// completes: then it is opened (when asked for and within 60 seconds) or the
// user is told it arrived.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "desktop/DesktopLogicCore.h"
#include "foundation/Mutex.h"
#include "foundation/templates.h"
#include "runtime/SyncCoreListener.h"

class SyncDesktopLogic : public SyncCoreListener {
 public:
  // Result codes of the actions.
  static constexpr int32_t kOk = 0;
  static constexpr int32_t kFolderDisabled = 2;
  static constexpr int32_t kNotOwner = 5;
  static constexpr int32_t kOneFolderAtATime = 400;
  static constexpr int32_t kNotAFolder = 401;
  static constexpr int32_t kQueued = 402;
  static constexpr int32_t kPendingFolder = 403;
  static constexpr int32_t kNoFolder = 404;
  static constexpr int32_t kNoEntry = 405;
  static constexpr int32_t kNoPeer = 406;
  static constexpr int32_t kPaused = 408;
  static constexpr int32_t kNotSelective = 409;
  static constexpr int32_t kUnresolved = 410;
  // How long after the selection a completed download is still opened.
  static constexpr int64_t kOpenWithinSeconds = 60;

  // The process's logic over the process's core, made on first use.
  static SyncDesktopLogic* GetInstance();

  // Over `core` (not owned).
  explicit SyncDesktopLogic(DesktopLogicCore* core) : core_(core) {}
  SyncDesktopLogic(const SyncDesktopLogic&) = delete;
  SyncDesktopLogic& operator=(const SyncDesktopLogic&) = delete;

  // Each takes the core lock itself.
  int32_t ShareFolder(const qstring& path, bool copy_key, bool read_only);
  int32_t OpenUrl(const qstring& link);
  int32_t SelectiveSyncPath(const qstring& path, bool open);
  int32_t RemoveSyncFile(const qstring& path, bool completely);
  int32_t StopDownloadingFile(const qstring& path);

  // Paths given to share (dropped, or the "share" desktop action): one path
  // that is a folder is shared as ShareFolder(path, false, false) does;
  // with a folder among two or more paths the user is told that only one
  // folder at a time can be shared (kOneFolderAtATime); without a folder
  // nothing is done (kNotAFolder, no window).
  int32_t SharePaths(const std::vector<qstring>& paths);
  // A path opened with the program: a folder is shared as above, an
  // existing placeholder file selected for download and opened once it
  // arrives; anything else is left (kNotAFolder). Nothing is ever started.
  int32_t OpenPath(const qstring& path);
  // The "add to sync" desktop action: each path selected for download.
  void AddPathsToSync(const std::vector<qstring>& paths);

  // Once, right after the core has loaded its state, without the core lock:
  // runs the queued actions in arrival order. True when the last one answered
  // 0 (false when none was queued). Later actions run at once.
  bool RunPendingTasks();

  // Core events of the folders it follows.
  void OnFileDownloadCompleted(SyncFileEntry* entry, SyncFolder* folder) override;
  void OnRemoteFileRemoved(SyncFileEntry* entry, SyncFolder* folder, const PeerID& owner) override;
  void OnSyncFolderRemoved(SyncFolder* folder, bool from_all_devices) override;
  void OnSyncFolderDestroyed(SyncFolder* folder) override;

  size_t pending_count();
  size_t download_task_count();

 private:
  struct DownloadTask {
    DesktopEntry entry;
    int64_t created = 0;  // seconds clock
    bool open = false;
  };

  // Queues the action while the core is not ready and the queue has not run;
  // false when it must run now.
  bool Defer(const char* name, std::function<int32_t()> action);
  void RunDownloadTask(const DownloadTask& task);
  void DropFolderTasks(SyncFolder* folder);
  // The folder's tasks, or only those of the path; the mutex is held.
  void DropTasks(uint64_t folder_id, const qstring* relative);

  DesktopLogicCore* core_;
  RecursiveMutex mutex_;  // guards the two lists and ran_
  std::vector<std::pair<const char*, std::function<int32_t()>>> pending_;
  bool ran_ = false;
  std::vector<DownloadTask> downloads_;
};
