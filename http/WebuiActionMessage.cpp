// Web-interface actions on the sync thread (see WebuiActionMessage.h).
#include "http/WebuiActionMessage.h"

#include "http/HttpSessionConnection.h"
#include "http/WebInterfaceActions.h"
#include "http/webcache.h"
#include "net/network.h"

SyncProcessWebuiActionMessage::SyncProcessWebuiActionMessage(HttpSessionConnection* connection) : hold_(connection) {}

void SyncProcessWebuiActionMessage::Execute() {
  NetworkLock lock;
  auto* c = static_cast<HttpSessionConnection*>(hold_.get());
  if (c && c->state() != kTcpClosed && !c->error()) {
    ProcessHttpAction(*c);
    // The session that changed the password stays; every other one ends.
    WebUIGuid acting = c->acting_session();
    WebCache::CheckCredential(&acting);
  }
  WebCache::FlushPendingEvents();
  hold_.release_locked();
}
