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
  // The folder mode this device gives folders it learns of: -1 before the
  // user chose how folders are added, 0 when they are not added, else 1
  // (selective) or 2 (everything, "is_aod").
  int32_t GetDefaultSyncLevel() const;

 private:
  SyncMasterFolder* master_ = nullptr;
};
