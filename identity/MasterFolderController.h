// Owner of the master folder: creates, connects and disconnects it, and
// keeps its activity going once a second.
#pragma once

#include <cstdint>

#include "foundation/templates.h"

class SyncMasterFolder;

class MasterFolderController {
 public:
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

 private:
  SyncMasterFolder* master_ = nullptr;
};
