// The fields and rules every event notification kind shares: its random id,
// kind, date, used flag, expiry and whether it was announced, and the
// announcement to the core listeners when it becomes new. Every "now" here is
// the notifications clock (the seconds clock, or the debug override).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/EventNotification.h"
#include "foundation/templates.h"

class SyncFolder;

// What the notifications need of the process around them: the start-up
// wiring installs the process's keeper's. Unset entries: nobody is told,
// English texts, no identity database, no folder is running.
struct NotificationServices {
  // The keeper that answers them; its end takes them back.
  const void* owner = nullptr;
  // Tells every core listener that the notification changed.
  std::function<void(const EventNotification&)> announce;
  // The interface language's code ("en", "de" ...).
  std::function<qstring()> language;
  // The name of the identity with this id: false when it is not known.
  std::function<bool(const Vector<uint8_t>& id, qstring* name)> identity_name;
  // The folder is among the running folders.
  std::function<bool(const SyncFolder* folder)> folder_running;
};
void SetNotificationServices(NotificationServices services);
const NotificationServices& GetNotificationServices();

// The notifications clock.
int64_t NotificationsNow();

class NotificationBase : public EventNotification {
 public:
  qstring GetId() const override { return id_; }
  const char* GetKind() const override { return kind_; }
  int64_t GetDate() const override { return date_; }
  bool IsUsed() const { return used_; }
  int64_t GetExpiry() const { return expiry_; }
  bool WasAnnounced() const { return notified_; }

  // Used, or expired (an expiry of -1 never comes).
  bool MustBeDeleted() const override;
  bool IsNew() const override { return !used_; }
  bool IsSame(const std::shared_ptr<EventNotification>& other) const override;
  // Same kind and subject.
  bool IsSameNotification(const NotificationBase& other) const;
  // The user dealt with it: set used, announced (forced) when it was not.
  virtual void MarkUsed();
  // Announces it when forced, or when it is new and was not announced yet.
  void NotifyChanged(bool force);

 protected:
  // A new notification: a random id ("0" when the random source fails), the
  // date now, never expiring.
  explicit NotificationBase(const char* kind);
  // Same subject as another notification of the same kind.
  virtual bool SameSubject(const NotificationBase& other) const = 0;
  // Writes "id", "type" and "date" into a fresh dictionary.
  void SerializeCommon(BencEntity& out) const;

  const char* kind_;
  qstring id_;
  int64_t date_;
  bool used_ = false;
  int64_t expiry_ = -1;
  bool notified_ = false;
};
