// EventNotificationList: a circular doubly linked list of shared event
// notifications that never holds the same notification twice. The list
// holds its own sentinel node, so it is neither copied nor moved.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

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
  // Takes out every element for which pred(element) holds, then calls
  // gone(element) for each, in order, once none is in the list any more.
  template <typename Pred, typename Gone>
  void remove_if(Pred pred, Gone gone) {
    std::vector<std::shared_ptr<EventNotification>> out;
    for (Link* l = head_.next; l != &head_;) {
      Link* next = l->next;
      Node* n = static_cast<Node*>(l);
      if (pred(n->item)) {
        l->prev->next = next;
        next->prev = l->prev;
        out.push_back(std::move(n->item));
        delete n;
      }
      l = next;
    }
    for (const auto& item : out) gone(item);
  }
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
