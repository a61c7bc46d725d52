// The keeper of the event notifications shown to the user: the ones every
// device of the user shares live in the master folder's notifications area,
// the local ones (folder problems) here. It adds new ones to the right store,
// lists and counts those to be shown, marks them used, and expires them in
// its housekeeping, every 30 seconds of the seconds tick. The producers (usage
// tips; access changes and full disks) are core listeners it registers; the
// message fetch, ticked on every housekeeping call, adds the messages of the
// message service and keeps its state under "notifications" of the core
// state file.
#pragma once

#include <memory>
#include <vector>

#include "EventNotifications/MarketingNotificationController.h"
#include "EventNotifications/NotificationBase.h"
#include "EventNotifications/NotificationsHost.h"
#include "EventNotifications/SyncListenerNotificationsController.h"
#include "EventNotifications/TriggerNotificationController.h"
#include "foundation/EventNotificationList.h"
#include "identity/MdNotification.h"

class MdEventNotification;
class NotificationBase;
class SyncMasterFolder;
class SyncSerializer;

class EventNotificationsController {
 public:
  static constexpr int64_t kHousekeepingPeriod = 30;

  // The notifications report to the keeper whose services are installed.
  explicit EventNotificationsController(std::unique_ptr<NotificationsHost> host);
  ~EventNotificationsController();
  EventNotificationsController(const EventNotificationsController&) = delete;
  EventNotificationsController& operator=(const EventNotificationsController&) = delete;

  // Takes the "notifications" dictionary (null or not a dictionary: none)
  // and registers the producers (the tips only within 30 days of
  // installation).
  void LoadState(const BencEntity* dict);
  // What the notifications need, answered through this keeper's host: the
  // listeners told of a change, the language, identity names and the running
  // folders (SetNotificationServices installs them).
  NotificationServices Services() const;
  // Writes the "notifications" value (a dictionary).
  void Save(SyncSerializer& out) const;
  void SaveState(BencEntity& dict) const;

  // The notifications to show: the master folder's, then the local ones.
  std::vector<std::shared_ptr<NotificationBase>> CollectNewNotifications() const;
  size_t CountNewNotifications() const;
  // "value": the answer form of each notification to show (the body of the
  // interfaces' and the API's lists).
  void Serialize(BencEntity& out) const;

  // False for a notification already dead, one the store holds already, and
  // a shared one while there is no master folder.
  bool AddNotification(const std::shared_ptr<NotificationBase>& notification);
  // Marks every notification with this id used: 0 when one was found, 1 when
  // none has the id.
  int MarkNotificationUsed(const qstring& id);
  // From the seconds tick.
  void Housekeeping();

  // What a master folder uses to read its notification records into its
  // notifications area.
  MdNotificationSource MasterFolderSource(SyncMasterFolder* master);
  NotificationsHost& host() { return *host_; }
  TriggerNotificationController& tips() { return tips_; }
  SyncListenerNotificationsController& events() { return events_; }
  const MarketingNotificationController& marketing() const { return marketing_; }
  MarketingNotificationController& marketing() { return marketing_; }
  const EventNotificationList& local() const { return local_; }

 private:
  std::vector<std::shared_ptr<MdEventNotification>> MasterNotifications() const;

  std::unique_ptr<NotificationsHost> host_;
  MarketingNotificationController marketing_;
  TriggerNotificationController tips_;
  SyncListenerNotificationsController events_;
  EventNotificationList local_;
  int64_t last_housekeeping_ = 0;
};
