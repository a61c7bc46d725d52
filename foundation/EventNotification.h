// The base of every local event notification: what the notification lists
// need to tell two notifications apart. It sits in the foundation beside the
// lists; the notification kinds (EventNotifications/) build on it.
#pragma once

#include <memory>

class EventNotification {
 public:
  virtual ~EventNotification() = default;
  // Whether `other` is the same notification as this one (for example the
  // same identifier, path and kind).
  virtual bool IsSame(const std::shared_ptr<EventNotification>& other) const = 0;
};
