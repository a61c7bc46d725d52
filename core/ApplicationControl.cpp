// Ending the process, an update check on request and its last result (see
// ApplicationControl.h).
#include "core/ApplicationControl.h"

#include "foundation/qvlog.h"

namespace {
// Every pointer starts null. set_application_control replaces the whole set at once by copying.
ApplicationControlCalls g_calls;
}

void set_application_control(const ApplicationControlCalls& calls) { g_calls = calls; }
const ApplicationControlCalls& application_control() { return g_calls; }

void TerminateApplication(int32_t code, const char* reason) {
  if (!g_calls.terminate) {
    log_error("TerminateApplication: the process cannot be ended from here");
    return;
  }
  log_info(0x8000, "TerminateApplication: exit code %d", code);
  // A null reason is passed on as the empty text.
  g_calls.terminate(code, reason ? reason : "");
}

bool CheckForUpdateNow() {
  if (!g_calls.check_for_update) {
    log_error("CheckForUpdateNow: no update check is available");
    return false;
  }
  return g_calls.check_for_update();
}

// With no call installed, the default NewestVersion is returned: version 0 and empty texts.
NewestVersion GetNewestVersion() { return g_calls.newest_version ? g_calls.newest_version() : NewestVersion(); }
