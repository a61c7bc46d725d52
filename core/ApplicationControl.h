// What the application offers its interfaces besides the folders: ending
// the process in order, an update check on request, and what the last update
// check found. The start-up layer, which owns the process's end and the
// update check, installs the calls; until then the first two do nothing and
// say so in the log, and no newer version is known.
#pragma once

#include <cstdint>

#include "foundation/templates.h"

// The newest version the last update check found.
struct NewestVersion {
  int64_t version = 0;  // 0 while none is known
  qstring url;          // where to get it (the update service while unknown)
  qstring message;
};

struct ApplicationControlCalls {
  // Records the exit code and reason and asks the core main to shut down.
  void (*terminate)(int32_t code, const char* reason) = nullptr;
  // Starts an update check now; false when none could be started (no
  // update server configured, or the request could not be opened).
  bool (*check_for_update)() = nullptr;
  // The update record as it stands now.
  NewestVersion (*newest_version)() = nullptr;
};

void set_application_control(const ApplicationControlCalls& calls);
const ApplicationControlCalls& application_control();

// The process ends in order with this exit code (headless: the exit state
// is recorded and the shutdown request posted).
void TerminateApplication(int32_t code, const char* reason);
// An update check the user asked for, only to a configured update server.
bool CheckForUpdateNow();
// What the last update check found; version 0 and empty texts while the
// update record is not reachable from here.
NewestVersion GetNewestVersion();
