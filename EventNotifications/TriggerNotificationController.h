// The usage tips of the first weeks after installation: the tip on adding
// folders when the user has none left, the tip on selective sync when a
// folder is added; each is marked used once the user did what it suggests.
#pragma once

#include <memory>

#include "runtime/SyncCoreListener.h"

class EventNotificationsController;
class TriggerEventNotification;

class TriggerNotificationController : public SyncCoreListener {
 public:
  explicit TriggerNotificationController(EventNotificationsController& keeper) : keeper_(keeper) {}

  // Makes the tip with its times from `base` (now when 0) and adds it.
  void CreateTip(uint64_t tip_id, int64_t base);
  // The master folder's tip with this id, or null.
  std::shared_ptr<TriggerEventNotification> FindTip(uint64_t tip_id) const;
  // Within 30 days of installation, with the state read and a master folder.
  bool IsTipPeriod() const;

  void OnSyncFolderAdded(SyncFolder* folder) override;
  void OnSyncFolderRemoved(SyncFolder* folder, bool from_all_devices) override;
  void OnSyncFolderSelectiveSyncModeChanged(SyncFolder* folder, bool selective, bool selective_again) override;

 private:
  void MarkTipUsed(uint64_t tip_id, const char* where);

  EventNotificationsController& keeper_;
};
