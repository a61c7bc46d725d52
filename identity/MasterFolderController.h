// Owner of the master folder: creates, connects and disconnects it, and
// keeps its activity going once a second.
#pragma once

#include <cstdint>

#include "foundation/templates.h"

class SyncMasterFolder;

class MasterFolderController {
 public:
  // The newest controller is the process's current one (records that become
  // dirty ask it for the master folder).
  MasterFolderController();
  ~MasterFolderController();
  MasterFolderController(const MasterFolderController&) = delete;
  MasterFolderController& operator=(const MasterFolderController&) = delete;
  static MasterFolderController* Current();

  // Null while the device has no master folder.
  SyncMasterFolder* GetMasterFolder() const { return master_; }
  // A type-1 folder loaded from the core state file becomes the master folder.
  void SetMasterFolder(SyncMasterFolder* master) { master_ = master; }
  bool IsReady() const;

  void Tick() {}
  void StopActivity() {}
  void Shutdown() { master_ = nullptr; }
  // Forgets the master folder (it stays on disk).
  int32_t Disconnect();
  // "folders_storage_path", else the home folder and the product name.
  qstring GetFoldersStoragePath() const;
  // Stores a new "folders_storage_path" and saves the settings, then creates
  // the folder's missing directories (a failure is logged). An empty path,
  // or the stored one, changes nothing.
  void SetFoldersStoragePath(const qstring& path);
  // The folder mode this device gives folders it learns of: -1 before the
  // user chose how folders are added, 0 when they are not added, else 1
  // (selective) or 2 (everything, "is_aod").
  int32_t GetDefaultSyncLevel() const;
  // Level 0, 1 or 2 sets "md_auto_add_folders" and "is_aod" (also without a
  // master folder), updates this device's default mode in the master folder
  // and marks its connect mode chosen. False, changing nothing, for any
  // other level.
  bool SetDefaultSyncLevel(int32_t level);
  // The one text of a default sync level: -1 "none", 0 "disconnected",
  // 1 "connected - selective sync", 2 "connected - sync all", else "".
  static const char* DescribeSyncLevel(int32_t level);

 private:
  void SetAod(bool on);

  SyncMasterFolder* master_ = nullptr;
};
