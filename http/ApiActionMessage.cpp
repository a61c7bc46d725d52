// Developer-API requests on the sync thread (see ApiActionMessage.h).
#include "http/ApiActionMessage.h"

#include "http/SyncApiConnection.h"
#include "http/webcache.h"
#include "net/network.h"

SyncProcessApiActionMessage::SyncProcessApiActionMessage(SyncApiConnection* connection) : hold_(connection) {}

void SyncProcessApiActionMessage::Execute() {
  NetworkLock lock;
  auto* c = static_cast<SyncApiConnection*>(hold_.get());
  if (c && c->state() != kTcpClosed && !c->error()) {
    c->Process();
    // The session that changed the password stays; every other one ends.
    WebUIGuid acting = c->acting_session();
    WebCache::CheckCredential(&acting);
  }
  hold_.release_locked();
}
