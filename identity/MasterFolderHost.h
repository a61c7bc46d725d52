// What the master folder needs of the application core above it: the
// manager's state, this device's id and name, the user identity, the running
// folders, the global listener list and a few services. The core installs
// one; tests give each simulated device one of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/templates.h"
#include "runtime/ListenerRegistry.h"
#include "runtime/SyncCoreListener.h"
#include "sync/PeerID.h"

class FolderKey;
class SyncFolder;
class SyncMasterFolder;
class SyncThreadMessage;
class UserIdentity;

class MasterFolderHost {
 public:
  virtual ~MasterFolderHost() = default;
  // The state file has been loaded and the folders exist.
  virtual bool IsManagerReady() const = 0;
  virtual PeerID GetMyPeerId() const = 0;
  virtual qstring GetDeviceName() const = 0;
  virtual void SetDeviceName(const char* name) = 0;
  virtual std::shared_ptr<UserIdentity> GetIdentity() const = 0;
  // 0 when the identity was taken.
  virtual int32_t SetIdentity(std::shared_ptr<UserIdentity> identity) = 0;
  virtual const std::vector<SyncFolder*>& GetFolders() const = 0;
  virtual ListenerRegistry<SyncCoreListener>& GlobalListeners() = 0;
  // Bytes of the synchronised files of the folders that are not service
  // folders.
  virtual int64_t GetUsedBySync() = 0;
  // Where new folders of the master folder are put.
  virtual qstring GetFoldersStoragePath() const = 0;
  // The folder mode this device gives folders it learns of: -1 before the
  // user chose how, else 0, 1 or 2.
  virtual int32_t GetDefaultSyncLevel() const = 0;
  virtual void SendStatEvent(const char* category, const char* action) = 0;
  // Hands the message to the sync thread (owned from now on).
  virtual void PostToSyncThread(SyncThreadMessage* message) = 0;
  // Makes a local folder of the user's at `path` with the internal id
  // `folder_id`; null with *error set when it cannot be made. `flags` as the
  // manager's folder creation takes them.
  virtual SyncFolder* CreateFolder(const char* path, const std::shared_ptr<FolderKey>& key, uint32_t flags,
                                   uint64_t folder_id, int32_t* error) = 0;
  // Removes the local folder with that id (its files stay); false when
  // there is none.
  virtual bool RemoveFolderById(uint64_t folder_id, bool from_all_devices) = 0;
  // Makes and registers the master folder from a key text (a new master
  // key when empty); null with *error set when it cannot be made.
  virtual SyncMasterFolder* AddMasterFolder(const char* key_text, int32_t* error) = 0;
  // Takes the master folder out of the running folders and removes it from
  // every device (its directory goes with it); false when it is not running.
  virtual bool RemoveMasterFolder(SyncMasterFolder* master) = 0;
};
