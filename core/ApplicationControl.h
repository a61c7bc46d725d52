// What the application offers its interfaces besides the folders: ending
// the process in order, and an update check on request. The start-up layer,
// which owns the process's end and the update check, installs the two
// calls; until then both do nothing and say so in the log.
#pragma once

#include <cstdint>

struct ApplicationControlCalls {
  // Records the exit code and reason and asks the core main to shut down.
  void (*terminate)(int32_t code, const char* reason) = nullptr;
  // Starts an update check now; false when none could be started (no
  // update server configured, or the request could not be opened).
  bool (*check_for_update)() = nullptr;
};

void set_application_control(const ApplicationControlCalls& calls);
const ApplicationControlCalls& application_control();

// The process ends in order with this exit code (headless: the exit state
// is recorded and the shutdown request posted).
void TerminateApplication(int32_t code, const char* reason);
// An update check the user asked for, only to a configured update server.
bool CheckForUpdateNow();
