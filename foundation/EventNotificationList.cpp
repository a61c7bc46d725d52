// EventNotificationList: sameness check on add, release on clear.
#include "foundation/EventNotificationList.h"

bool EventNotificationList::add(const std::shared_ptr<EventNotification>& notification) {
  // Each existing element's IsSame is asked about the new notification, so add costs one call per
  // element; empty items are skipped.
  for (Link* l = head_.next; l != &head_; l = l->next) {
    const auto& item = static_cast<Node*>(l)->item;
    if (item && item->IsSame(notification)) return false;
  }
  Node* n = new Node();
  n->item = notification;
  // Linking just before the sentinel appends at the tail.
  n->prev = head_.prev;
  n->next = &head_;
  head_.prev->next = n;
  head_.prev = n;
  return true;
}

void EventNotificationList::clear() {
  Link* l = head_.next;
  // The sentinel is reset first, so the list already reads as empty while the nodes are freed.
  head_.prev = head_.next = &head_;
  while (l != &head_) {
    Link* next = l->next;
    delete static_cast<Node*>(l);
    l = next;
  }
}

size_t EventNotificationList::size() const {
  size_t n = 0;
  for (const Link* l = head_.next; l != &head_; l = l->next) n++;
  return n;
}
