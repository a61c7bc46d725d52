// Notifications made from core events: a change of this user's access to a
// managed folder, and a folder whose disk is full.
#pragma once

#include <memory>

#include "runtime/SyncCoreListener.h"

class AccessListEntry;
class EventNotificationsController;

class SyncListenerNotificationsController : public SyncCoreListener {
 public:
  explicit SyncListenerNotificationsController(EventNotificationsController& keeper) : keeper_(keeper) {}

  // The folder's access list changed for this device (access revoked, or a
  // merge): the user's access as the list now gives it.
  void OnSyncFolderPermissionChanged(SyncFolder* folder) override;
  // An owner set a user's access; only a change of this user's counts.
  void OnSyncFolderUserAccessChanged(SyncFolder* folder, const std::shared_ptr<FolderUser>& user,
                                     int32_t access_type) override;
  void OnDiskFull(SyncFolder* folder) override;

 private:
  void AddAccessNotification(SyncFolder* folder, const AccessListEntry* entry, int access);

  EventNotificationsController& keeper_;
};
