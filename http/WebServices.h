// Entry points of the web interface and the developer API that the core
// calls. Until those services are built they answer nothing and do nothing;
// the core's messages and start-up call them already.
#pragma once

class HttpConnection;

class SyncWebInterface {
 public:
  // Answers a web-interface HTTP action (sync thread, network lock held).
  static void ProcessHttpAction(HttpConnection* connection);
};

class WebCache {
 public:
  // Answers waiting web sessions with their queued events.
  static void FlushPendingEvents();
};

class SyncApiConnection {
 public:
  // Answers one developer API request (sync thread, network lock held).
  static void ProcessRequest(HttpConnection* connection);
};

namespace SyncApiEvents {
class EventDispatcher {
 public:
  // Answers waiting long-poll requests with queued events.
  static void FlushWaitingRequests(EventDispatcher* dispatcher);
};
}  // namespace SyncApiEvents

class SyncDevApiV2 {
 public:
  // The API's routes, registered at start and removed at shutdown.
  static void RegisterRoutes();
  static void UnregisterRoutes();
};
