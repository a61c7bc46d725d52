// The application core as the master folder's host: what the master folder
// asks of the sync manager, answered by the manager.
#pragma once

#include "identity/MasterFolderHost.h"

// The host holds only a reference to the manager, so a forward declaration is enough here.
class SyncManager;

// Implements the master folder's host interface by delegating to one sync manager.
class CoreMasterFolderHost : public MasterFolderHost {
 public:
  // The manager is not owned. It must outlive this host, which keeps a reference to it.
  explicit CoreMasterFolderHost(SyncManager& manager) : manager_(manager) {}

  bool IsManagerReady() const override;
  PeerID GetMyPeerId() const override;
  qstring GetDeviceName() const override;
  void SetDeviceName(const char* name) override;
  std::shared_ptr<UserIdentity> GetIdentity() const override;
  int32_t SetIdentity(std::shared_ptr<UserIdentity> identity) override;
  const std::vector<SyncFolder*>& GetFolders() const override;
  ListenerRegistry<SyncCoreListener>& GlobalListeners() override;
  int64_t GetUsedBySync() override;
  qstring GetFoldersStoragePath() const override;
  int32_t GetDefaultSyncLevel() const override;
  void SendStatEvent(const char* category, const char* action) override;
  void PostToSyncThread(SyncThreadMessage* message) override;
  SyncFolder* CreateFolder(const char* path, const std::shared_ptr<FolderKey>& key, uint32_t flags, uint64_t folder_id,
                           int32_t* error) override;
  bool RemoveFolderById(uint64_t folder_id, bool from_all_devices) override;
  SyncMasterFolder* AddMasterFolder(const char* key_text, int32_t* error) override;
  bool RemoveMasterFolder(SyncMasterFolder* master) override;

 private:
  // Because this is a reference, the host stays bound to one manager, and the class has no copy
  // assignment.
  SyncManager& manager_;
};
