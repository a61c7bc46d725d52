// An event notification that all devices of the user share through the
// master folder's notifications area: read or dismissed on one device, it
// counts as read on the others. The kinds themselves belong to the event
// notifications; the master folder sees them only through this interface.
#pragma once

#include <functional>
#include <memory>

#include "foundation/templates.h"
#include "identity/MdSerializable.h"

class BencEntity;

class MdNotification : public MdSerializable {
 public:
  // Save answers this while the notification cannot be written yet.
  static constexpr int kNotReady = 6;

  virtual qstring GetId() const = 0;
  virtual bool IsUsed() const = 0;
  // Sets the used flag and marks the notification dirty.
  virtual void MarkUsed() = 0;
  // Its time to live has passed: it may be deleted.
  virtual bool IsExpired() const = 0;
  // Same kind and subject (the ids may differ).
  virtual bool IsSameAs(const MdNotification& other) const = 0;
  uint32_t GetType() const override { return kMdAreaNotifications; }
};

// What the master folder needs of the event notifications: a notification
// made from a file's dictionary (null when none can be), and the way a
// notification enters the lists (false when it is refused).
struct MdNotificationSource {
  std::function<std::shared_ptr<MdNotification>(const BencEntity& dict)> build;
  std::function<bool(std::shared_ptr<MdNotification>)> add;
};
