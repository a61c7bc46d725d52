// The web-interface and API entry points, empty until those services exist.
#include "http/WebServices.h"

void SyncWebInterface::ProcessHttpAction(HttpConnection*) {}
void WebCache::FlushPendingEvents() {}
void SyncApiConnection::ProcessRequest(HttpConnection*) {}
void SyncApiEvents::EventDispatcher::FlushWaitingRequests(EventDispatcher*) {}
void SyncDevApiV2::RegisterRoutes() {}
void SyncDevApiV2::UnregisterRoutes() {}
