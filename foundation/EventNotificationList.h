// EventNotificationList: a circular doubly linked list of shared event
// notifications that never holds the same notification twice. The list
// holds its own sentinel node, so it is neither copied nor moved.
#pragma once

#include <cstddef>
#include <memory>

#include "foundation/EventNotification.h"

class EventNotificationList {
 public:
  EventNotificationList() = default;
  ~EventNotificationList() { clear(); }
  EventNotificationList(const EventNotificationList&) = delete;
  EventNotificationList& operator=(const EventNotificationList&) = delete;

  // Appends the notification unless an element reports it is the same
  // (EventNotification::IsSame); returns whether it was appended.
  bool add(const std::shared_ptr<EventNotification>& notification);
  // Releases every element.
  void clear();
  bool empty() const { return head_.next == &head_; }
  size_t size() const;

  // Calls fn(const std::shared_ptr<EventNotification>&) for each element in
  // order.
  template <typename Fn>
  void for_each(Fn fn) const {
    for (const Link* l = head_.next; l != &head_; l = l->next) fn(static_cast<const Node*>(l)->item);
  }

 private:
  struct Link {
    Link* prev;
    Link* next;
  };
  struct Node : Link {
    std::shared_ptr<EventNotification> item;
  };
  Link head_{&head_, &head_};  // an empty list is linked to itself
};
