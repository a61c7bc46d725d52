// The developer API's route table: registered once the core starts and
// removed at shutdown. The routes themselves join it with the HTTP server;
// until then the table is empty and the two calls only mark its state.
#pragma once

class SyncDevApiV2 {
 public:
  static void RegisterRoutes();
  static void UnregisterRoutes();
  static bool RoutesRegistered();
};
