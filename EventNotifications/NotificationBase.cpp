// The shared fields and rules of event notifications (see NotificationBase.h).
#include "EventNotifications/NotificationBase.h"

#include <string.h>

#include "foundation/DebugOptions.h"
#include "foundation/Random.h"
#include "foundation/bencoding.h"
#include "foundation/strfmt.h"
#include "runtime/CoreLock.h"

namespace {

// Created on first use and never destroyed, so calls made while the program ends still find it.
NotificationServices& Services() {
  static NotificationServices* services = new NotificationServices();
  return *services;
}

}  // namespace

// Replaces every entry at once; entries unset in the argument become unset.
void SetNotificationServices(NotificationServices services) { Services() = std::move(services); }

const NotificationServices& GetNotificationServices() { return Services(); }

int64_t NotificationsNow() { return get_notifications_time(); }

NotificationBase::NotificationBase(const char* kind) : kind_(kind), date_(NotificationsNow()) {
  uint64_t n = 0;
  // 64 random bits written in decimal. If the random source fails, every such notification gets
  // the id "0".
  id_ = random_bytes(&n, sizeof(n)) == sizeof(n) ? string_fmt("%Lu", n) : qstring("0");
}

// An expiry of -1 never comes. An expiry equal to now is not yet past.
bool NotificationBase::MustBeDeleted() const { return used_ || (expiry_ >= 0 && expiry_ < NotificationsNow()); }

bool NotificationBase::IsSame(const std::shared_ptr<EventNotification>& other) const {
  auto* o = dynamic_cast<const NotificationBase*>(other.get());
  return o && IsSameNotification(*o);
}

bool NotificationBase::IsSameNotification(const NotificationBase& other) const {
  // Kinds are compared as text before the subject, so SameSubject only ever receives its own kind
  // and may cast directly.
  return strcmp(kind_, other.kind_) == 0 && SameSubject(other);
}

void NotificationBase::MarkUsed() {
  // A second call does nothing and announces nothing.
  if (used_) return;
  used_ = true;
  NotifyChanged(true);
}

void NotificationBase::NotifyChanged(bool force) {
  // Unforced calls announce at most once, and only while the notification is new.
  if (!force && (!IsNew() || notified_)) return;
  CoreLock lock;
  // notified_ is set even when no announce function is installed.
  if (const auto& announce = GetNotificationServices().announce) announce(*this);
  notified_ = true;
}

void NotificationBase::SerializeCommon(BencEntity& out) const {
  out.init_dict();
  out.set_string("id", id_.c_str());
  out.set_string("type", kind_);
  out.set_int64("date", date_);
}
