// The record factory of master-folder notifications (see NotificationFactory.h).
#include "EventNotifications/NotificationFactory.h"

#include <string.h>

#include "EventNotifications/ACLEventNotification.h"
#include "EventNotifications/MarketingEventNotification.h"
#include "EventNotifications/TipTable.h"
#include "EventNotifications/TriggerEventNotification.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"

namespace {

constexpr uint32_t kLogMask = 0x80000;

// Maps the record's "md_type" string to an empty notification of that kind. A missing or
// non-string "md_type", or any value other than "marketing", "trigger" or "acl", gives null. The
// record's other keys are read later by Load.
std::shared_ptr<MdEventNotification> Make(const BencEntity& dict) {
  const BencEntity* type = dict.find("md_type");
  size_t length = 0;
  const char* bytes = type && type->is_string() ? type->get_bytes(&length) : nullptr;
  if (!bytes) return nullptr;
  const std::string kind(bytes, length);
  if (kind == "marketing") return std::make_shared<MarketingEventNotification>();
  if (kind == "trigger") return std::make_shared<TriggerEventNotification>();
  if (kind == "acl") return std::make_shared<ACLEventNotification>();
  return nullptr;
}

}  // namespace

std::shared_ptr<MdEventNotification> CreateEventNotificationFromRecord(const BencEntity& dict) {
  // Anything but a dictionary, such as a list or a string, gives null before the kind is looked
  // at.
  if (!dict.is_dict()) return nullptr;
  std::shared_ptr<MdEventNotification> n = Make(dict);
  if (!n) {
    log_info(kLogMask, "Event notifications: a record of an unknown kind is skipped");
    return nullptr;
  }
  // A nonzero Load means some key held a value of the wrong type, so the partly loaded
  // notification is dropped.
  if (n->Load(dict) != 0) {
    log_info(kLogMask, "Event notifications: a %s record with a value of the wrong type is skipped", n->GetKind());
    return nullptr;
  }
  auto* tip = dynamic_cast<TriggerEventNotification*>(n.get());
  // A tip whose id has no text on this device is dropped without a log line.
  if (tip && !tips::HasText(tip->GetTriggerId())) return nullptr;
  // Read as stored: nothing to write back.
  n->ClearDirty();
  return n;
}
