// The application core as the host of the event notifications: what their
// keeper asks of the sync manager, answered by the manager.
#pragma once

#include "EventNotifications/NotificationsHost.h"

class SyncManager;

class CoreNotificationsHost : public NotificationsHost {
 public:
  explicit CoreNotificationsHost(SyncManager& manager) : manager_(manager) {}

  bool IsStateLoaded() const override;
  const std::vector<SyncFolder*>& GetFolders() const override;
  std::shared_ptr<UserIdentity> GetIdentity() const override;
  SyncMasterFolder* GetMasterFolder() const override;
  bool AddListener(SyncCoreListener* listener, const char* name) override;
  bool RemoveListener(SyncCoreListener* listener) override;
  ListenerRegistry<SyncCoreListener>& Listeners() override;
  qstring GetLanguageCode() const override;

 private:
  SyncManager& manager_;
};
