// The developer API's version-2 route table: handed to the router once the
// core starts and taken back at shutdown; and the parameter-error rule every
// handler reports its reading problems with.
#pragma once

class BencEntity;

class SyncDevApiV2 {
 public:
  // Builds the router's table from the route rows; false when one is
  // registered already.
  static bool RegisterRoutes();
  // Removes and frees the table; false when none was registered.
  static bool UnregisterRoutes();
  static bool RoutesRegistered();

  // Reports the first reading problem: a wrong type or text → error 8, a
  // missing required parameter → error 7, an unexpected answer → error 3;
  // all 400. Nothing when *status is set already or the read is fine.
  static void ReportParamError(const char* name, int answer, bool required, int* status, BencEntity& reply);
};
