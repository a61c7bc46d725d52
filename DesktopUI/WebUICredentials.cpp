// The web interface's log-in, changed by the HTML interface (see
// WebUICredentials.h).
#include "DesktopUI/WebUICredentials.h"

#include <cstring>

#include "core/linux/src/SyncConfig.h"
#include "foundation/ErrorCodes.h"
#include "foundation/qvlog.h"
#include "runtime/settings.h"

int32_t SetWebUICredentials(const char* username, const char* oldpwd, const char* newpwd, bool from_loopback,
                            PasswordCheckLimit* limit) {
  if (!username) username = "";
  if (!oldpwd) oldpwd = "";
  if (!newpwd) newpwd = "";
  if (!*username && *newpwd) return SE_WU_MISSING_USERNAME;
  if (!*newpwd && !SyncConfig::AllowEmptyPassword()) return SE_WU_PASSWORD_EMPTY;
  if (Settings::HasWebPassword()) {
    // Refused unchecked like a failure; the limit logs the count.
    if (limit && !limit->Allowed()) return SE_WU_PASSWORD_MISMATCH;
    if (!Settings::WebPasswordMatches(oldpwd, strlen(oldpwd))) {
      if (limit) limit->RecordFailure();
      log_write("Web interface: credentials not changed, the current password does not match");
      return SE_WU_PASSWORD_MISMATCH;
    }
  } else {
    if (*oldpwd) return SE_WU_PASSWORD_MISMATCH;
    // Whoever reaches the page first would otherwise own the device.
    if (!from_loopback) {
      log_write("Web interface: first credentials refused from another machine");
      return SE_OPERATION_DENIED;
    }
  }
  Settings::SetFromText(Settings::FindByName("webui.username"), username);
  if (*newpwd) {
    if (!Settings::SetWebPassword(newpwd)) return SE_UNKNOWN_ERROR;
  } else {
    // Only reached where the configuration allows an empty password.
    Settings::ClearWebPassword();
  }
  if (Settings::IsLoaded() && !Settings::Save()) log_error("Web interface: settings not saved");
  log_write("Web interface: credentials changed");
  return SE_NO_ERROR;
}
