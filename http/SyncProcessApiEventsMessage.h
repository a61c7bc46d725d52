// The sync-thread message that answers parked API event requests: posted
// after each new event (and after a request parked with an id, so that
// events it has not seen go out at once). Its work takes the network lock,
// delivers, and lets the lock go, which wakes the network thread.
#pragma once

#include "runtime/SyncThreadMessage.h"

namespace SyncApiEvents {
class EventDispatcher;
}

class SyncProcessApiEventsMessage : public SyncThreadMessage {
 public:
  explicit SyncProcessApiEventsMessage(SyncApiEvents::EventDispatcher* dispatcher) : dispatcher_(dispatcher) {}
  void Execute() override;
  // Posts one for the dispatcher to the process's sync thread.
  static void Post(SyncApiEvents::EventDispatcher* dispatcher);

 private:
  SyncApiEvents::EventDispatcher* dispatcher_;
};
