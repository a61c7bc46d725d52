// The message that answers parked API event requests (see
// SyncProcessApiEventsMessage.h).
#include "http/SyncProcessApiEventsMessage.h"

#include "http/ApiEventDispatcher.h"
#include "runtime/NetworkLock.h"
#include "runtime/SyncMessageThread.h"

void SyncProcessApiEventsMessage::Execute() {
  {
    NetworkLock lock;
    dispatcher_->DeliverEvents();
  }
  network_wake();
}

void SyncProcessApiEventsMessage::Post(SyncApiEvents::EventDispatcher* dispatcher) {
  SyncMessageThread::PostMessage(new SyncProcessApiEventsMessage(dispatcher));
}
