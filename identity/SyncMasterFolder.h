// The user's hidden master folder: the records of the user's devices and
// folders that every device of the identity shares.
#pragma once

#include <cstdint>

#include "sync/SyncFolder.h"

class IdentityDB;

class SyncMasterFolder : public SyncFolder {
 public:
  using SyncFolder::SyncFolder;
  int32_t GetFolderType() const override { return kSyncFolderMaster; }

  bool IsReady() const { return ready_; }
  // Builds the folder records from the folders the device has.
  virtual void InitWithCurrentFolders() {}
  // Null until the master folder has its identity database.
  virtual IdentityDB* GetIdentityDB() { return nullptr; }
  // The identifier the master folder's record gives a folder with that share
  // id, or 0 when it has no record of it.
  virtual uint64_t FindRecordFolderId(const Vector<uint8_t>&) const { return 0; }

 protected:
  bool ready_ = false;
};
