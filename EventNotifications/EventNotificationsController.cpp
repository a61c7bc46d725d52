// The keeper of the event notifications (see EventNotificationsController.h).
#include "EventNotifications/EventNotificationsController.h"

#include <algorithm>

#include "EventNotifications/MdEventNotification.h"
#include "EventNotifications/NotificationFactory.h"
#include "EventNotifications/TipTable.h"
#include "foundation/Clock.h"
#include "foundation/SyncSerializer.h"
#include "foundation/qvlog.h"
#include "identity/IdentityDB.h"
#include "identity/SyncMasterFolder.h"
#include "identity/UserIdentity.h"
#include "runtime/CoreLock.h"
#include "runtime/settings.h"

namespace {

// The log category for the keeper's messages.
constexpr uint32_t kLogMask = 0x80000;

}  // namespace

EventNotificationsController::EventNotificationsController(std::unique_ptr<NotificationsHost> host)
    : host_(std::move(host)), marketing_(*this), tips_(*this), events_(*this) {}

// Each service captures the host pointer, so it is valid only while this keeper lives. The
// destructor removes the services when this keeper owns them.
NotificationServices EventNotificationsController::Services() const {
  NotificationsHost* h = host_.get();
  NotificationServices services;
  services.owner = this;
  services.announce = [h](const EventNotification& n) {
    h->Listeners().Deliver([&n](SyncCoreListener* l) { l->OnNotificationChanged(n); });
  };
  services.language = [h] { return h->GetLanguageCode(); };
  // Answers false when there is no master folder, no identity database or no identity with the id.
  // Otherwise it writes the user name.
  services.identity_name = [h](const Vector<uint8_t>& id, qstring* name) {
    SyncMasterFolder* master = h->GetMasterFolder();
    IdentityDB* db = master ? master->GetIdentityDB() : nullptr;
    std::shared_ptr<UserIdentity> identity = db ? db->FindIdentity(id, false) : nullptr;
    if (!identity) return false;
    *name = identity->GetUserName();
    return true;
  };
  // A folder counts as running only when the host's folder list holds the same pointer.
  services.folder_running = [h](const SyncFolder* folder) {
    const auto& folders = h->GetFolders();
    return std::find(folders.begin(), folders.end(), folder) != folders.end();
  };
  return services;
}

EventNotificationsController::~EventNotificationsController() {
  // The local notifications are dropped before the listeners go. Those listeners may add
  // notifications to the local list.
  local_.clear();
  host_->RemoveListener(&events_);
  host_->RemoveListener(&tips_);
  // The services it answers go with it; another keeper's stay.
  if (GetNotificationServices().owner == this) SetNotificationServices(NotificationServices());
}

void EventNotificationsController::LoadState(const BencEntity* dict) {
  host_->AddListener(&events_, "SyncListenerNotificationsController");
  // The tips are registered only while the time since installation is within tips::kPeriod. The
  // event listener is always registered.
  if (NotificationsNow() - Settings::GetInstallTime() <= tips::kPeriod)
    host_->AddListener(&tips_, "TriggerNotificationController");
  // A dictionary without a "marketing" key hands a null to the marketing loader.
  const BencEntity* marketing = dict && dict->is_dict() ? dict->find("marketing") : nullptr;
  marketing_.LoadState(marketing);
}

void EventNotificationsController::SaveState(BencEntity& dict) const {
  // The "marketing" key is replaced, and the other keys of the dictionary are kept.
  if (!dict.is_dict()) dict.init_dict();
  BencEntity marketing;
  marketing_.SaveState(marketing);
  dict.erase("marketing");
  dict.insert("marketing", marketing);
}

void EventNotificationsController::Save(SyncSerializer& out) const {
  BencEntity dict;
  SaveState(dict);
  out.WriteEntity(dict);
}

// Only the event notifications of the master folder are listed. The list is empty while there is
// no master folder.
std::vector<std::shared_ptr<MdEventNotification>> EventNotificationsController::MasterNotifications() const {
  std::vector<std::shared_ptr<MdEventNotification>> out;
  SyncMasterFolder* master = host_->GetMasterFolder();
  if (!master) return out;
  for (const auto& n : master->GetNotifications())
    if (auto e = std::dynamic_pointer_cast<MdEventNotification>(n)) out.push_back(std::move(e));
  return out;
}

std::vector<std::shared_ptr<NotificationBase>> EventNotificationsController::CollectNewNotifications() const {
  std::vector<std::shared_ptr<NotificationBase>> out;
  for (const auto& n : MasterNotifications())
    if (n->IsNew()) out.push_back(n);
  // The local ones come after the master folder's, so a shown list keeps that order.
  local_.for_each([&out](const std::shared_ptr<EventNotification>& n) {
    if (n->IsNew()) out.push_back(std::static_pointer_cast<NotificationBase>(n));
  });
  return out;
}

size_t EventNotificationsController::CountNewNotifications() const { return CollectNewNotifications().size(); }

void EventNotificationsController::Serialize(BencEntity& out) const {
  // Any earlier "value" is replaced by a new list.
  if (!out.is_dict()) out.init_dict();
  out.erase("value");
  BencEntity* list = out.set_list("value");
  for (const auto& n : CollectNewNotifications()) {
    BencEntity item;
    // An entry with nothing to show is listed with what it wrote.
    n->Serialize(item);
    list->list_append(item);
  }
}

bool EventNotificationsController::AddNotification(const std::shared_ptr<NotificationBase>& notification) {
  if (!notification) return false;
  // A notification that is already dead is logged with the clock values and refused.
  if (notification->MustBeDeleted()) {
    log_info(kLogMask,
             "Trying to add notification that must be deleted: %s (now = %Ld ttl = %Ld timeadg = %Ld is_used = %d)",
             notification->GetId().c_str(), seconds_clock(), notification->GetDate(), NotificationsNow(),
             notification->IsUsed() ? 1 : 0);
    return false;
  }
  if (notification->GetStorage() == EventNotification::kLocal) {
    if (!local_.add(notification)) return false;
  } else {
    // A shared notification needs both an event type and a master folder. It is added under the
    // core lock.
    auto shared = std::dynamic_pointer_cast<MdEventNotification>(notification);
    SyncMasterFolder* master = host_->GetMasterFolder();
    if (!shared || !master) return false;
    CoreLock lock;
    if (!master->AddNotification(shared)) return false;
  }
  // Listeners are told only after the store has accepted the notification.
  notification->NotifyChanged(false);
  return true;
}

int EventNotificationsController::MarkNotificationUsed(const qstring& id) {
  bool found = false;
  // Master notifications are marked during the walk, and every one with the id is marked.
  for (const auto& n : MasterNotifications())
    if (n->GetId() == id) {
      n->MarkUsed();
      found = true;
    }
  std::vector<std::shared_ptr<EventNotification>> local;
  local_.for_each([&](const std::shared_ptr<EventNotification>& n) {
    if (n->GetId() == id) local.push_back(n);
  });
  // Marked once the walk is over: a listener told may change the list.
  for (const auto& n : local) static_cast<NotificationBase&>(*n).MarkUsed();
  // For example, when one local notification has the id, the answer is 0. With no match anywhere,
  // it is 1.
  return found || !local.empty() ? 0 : 1;
}

void EventNotificationsController::Housekeeping() {
  // The message fetch ticks on every call. The rest runs at most once per period: with the last
  // run at 100, a call at 120 returns early and a call at 130 runs.
  marketing_.Tick();
  const int64_t now = NotificationsNow();
  if (now - last_housekeeping_ < kHousekeepingPeriod) return;
  last_housekeeping_ = now;
  for (const auto& n : MasterNotifications()) {
    // An expired notification that is not used yet is first marked used rather than announced. The
    // next pass, finding it used, announces it.
    if (n->IsUsed() || !n->MustBeDeleted())
      n->NotifyChanged(false);
    else
      n->MarkUsed();
  }
  // Expired local notifications are removed. The second callback given to remove_if announces a
  // notification with NotifyChanged(true).
  local_.remove_if(
      [](const std::shared_ptr<EventNotification>& n) { return n->MustBeDeleted(); },
      [](const std::shared_ptr<EventNotification>& n) { static_cast<NotificationBase&>(*n).NotifyChanged(true); });
}

MdNotificationSource EventNotificationsController::MasterFolderSource(SyncMasterFolder* master) {
  MdNotificationSource source;
  source.build = [](const BencEntity& dict) -> std::shared_ptr<MdNotification> {
    return CreateEventNotificationFromRecord(dict);
  };
  // Into the master folder that reads them, which may not be the current
  // one yet while it starts.
  source.add = [master](std::shared_ptr<MdNotification> n) {
    auto e = std::dynamic_pointer_cast<MdEventNotification>(n);
    if (!e || e->MustBeDeleted() || !master->AddNotification(e)) return false;
    e->NotifyChanged(false);
    return true;
  };
  return source;
}
