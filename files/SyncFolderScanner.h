// The process-wide link between the file-system watcher and the files
// controllers of all folders: a registry of the folders' roots (a root inside
// another one is not watched twice), a debounce record per changed path, and
// a once-a-second hand-over of each quiet path to every controller whose root
// holds it. Code that changes files itself reports paths here too.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "files/CustomDelaysList.h"
#include "files/SyncFolderNotify.h"
#include "files/SyncIgnoreList.h"
#include "files/SyncNodeArray.h"
#include "foundation/Mutex.h"
#include "foundation/templates.h"

class SyncFilesController;

class SyncFolderScanner : public SyncFolderNotifyCallback {
 public:
  // A registry node's holder: the controller whose root the node is.
  struct FCHolder {
    uint64_t word = 0;
    std::shared_ptr<SyncFilesController> controller;
  };

  // The debounce record of one path. Seconds of the seconds clock.
  struct PendingRecord {
    int64_t due_mark = 0;       // due when the clock exceeds it by more than 9
    int64_t dispatched_at = 0;  // 0 while not dispatched
    int64_t created = 0;
    int64_t delay = 0;      // the current delay, 0 before the first arming
    bool consumed = false;  // the last dispatch was taken up
    qstring moved_to;       // where the watcher saw the object move, if it did
  };

  // The process's scanner, made on first use (the first use must come
  // before any concurrent one).
  static SyncFolderScanner* Instance();
  static SyncFolderScanner* ExistingInstance();
  // Makes the process's scanner now (replacing none); tests hand the
  // watcher's batches over themselves without `start_worker`.
  static SyncFolderScanner* CreateInstance(const qstring& storage_path, bool start_worker);
  // Destroys the process's scanner (core shutdown).
  static void DeleteInstance();
  // ProcessPendingChanges of the process's scanner, when it exists (the
  // core's seconds tick).
  static void Tick();

  // `storage_path`: where "FileDelayConfig" is read. Without `start_worker`
  // the watcher's batches are handed over by the caller (tests).
  explicit SyncFolderScanner(const qstring& storage_path, bool start_worker = true);
  ~SyncFolderScanner() override;
  SyncFolderScanner(const SyncFolderScanner&) = delete;
  SyncFolderScanner& operator=(const SyncFolderScanner&) = delete;

  void AddController(const qstring& root, const std::shared_ptr<SyncFilesController>& controller);
  void RemoveController(SyncFilesController* controller);
  // Records a change of the path (filtering is the caller's).
  void OnPathChanged(const qstring& path);
  // The daemon is about to rename `from` to `to` itself (a download taking
  // its name): the watcher's report of that move changes neither path. An
  // expectation no report meets is forgotten after a minute; Withdraw when
  // the rename failed.
  void ExpectOwnRename(const qstring& from, const qstring& to);
  void WithdrawOwnRename(const qstring& from);
  // The check of a dispatched path has ended: its dispatch is consumed.
  void SetPendingRescan(const qstring& path);
  // Once a second on the sync thread: hands quiet paths to the controllers.
  void ProcessPendingChanges();
  // True when the path has no node, or a root lies above or below it.
  bool HasNestedRoots(const qstring& path);
  bool IsFilteredPath(const qstring& path);
  static bool IsArchivePath(const qstring& path, const qstring& root);

  // SyncFolderNotifyCallback.
  void OnNotifyFileChange(const qstring& path) override;
  void OnNotifyAttrChange(const qstring& path) override;
  void OnNotifyFileRename(const qstring& old_path, const qstring& new_path) override;
  bool IsPathIgnored(const qstring& path) override;
  // The scanner's own list, and the names a download writes under (a
  // placeholder suffix) wherever every folder holding them filters them.
  bool IgnoresChangesAt(const qstring& path) override;
  void BeginEvents() override;
  void EndEvents() override;
  void OnNotifyMustRescan(const qstring& path) override;

  SyncFolderNotify& GetWatcher() { return *watcher_; }
  // A copy of the record of a path; false when there is none.
  bool GetRecord(const qstring& path, PendingRecord* out);
  size_t PendingCount();

 private:
  class Registry;
  void Arm(PendingRecord& record, int64_t custom_delay);
  void DispatchPath(const qstring& path);
  // The controllers of the roots on the way to the path (shorter roots only).
  std::vector<std::shared_ptr<SyncFilesController>> CollectControllers(const qstring& path, bool include_self);

  std::vector<std::shared_ptr<SyncFilesController>> root_events_;
  std::vector<std::shared_ptr<SyncFilesController>> rescan_events_;
  std::unique_ptr<Registry> registry_;
  RecursiveMutex registry_mutex_;
  std::map<qstring, PendingRecord> pending_;
  // Own renames by source path: the target and when it was expected.
  std::map<qstring, std::pair<qstring, int64_t>> own_renames_;
  RecursiveMutex pending_mutex_;
  SyncIgnoreList ignore_list_;
  CustomDelaysList delays_;
  std::unique_ptr<SyncFolderNotify> watcher_;
};
