// The web interface's first password (see FirstWebPassword.h).
#include "startup/FirstWebPassword.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/linux/src/SyncConfig.h"
#include "foundation/FileUtil.h"
#include "foundation/Random.h"
#include "foundation/SockAddr.h"
#include "foundation/codecs.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "runtime/NetworkLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"

namespace {

// 18 bytes of the system's random source: 24 characters of URL-safe Base64.
constexpr size_t kPasswordBytes = 18;

bool listens_on_this_machine_only() {
  NetworkLock lock;
  bool ok = false;
  SockAddr address = SockAddr::parse(g_webui_settings.listen.c_str(), &ok);
  return ok && address.is_loopback();
}

// What the owner reads when the file cannot be written: where, why, and the
// ways on.
qstring unwritable_text(const qstring& path, int error) {
  struct stat st;
  const char* cause =
      lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? "it is a folder" : regular_file_error_text(error);
  return string_fmt(
      "The web interface has no password, so no one can log in: the password drawn for it could not be written to "
      "\"%s\" (%s). Remove what is at that name and start again, or give a password in the configuration's "
      "\"webui\" section",
      path.c_str(), cause);
}

}  // namespace

qstring settle_first_web_password(qstring* problem) {
  const qstring path = path_join(GetStoragePath(), qstring(Settings::kDrawnWebPasswordFile));
  // One whose password was changed while the daemon did not run, or before
  // a save removed it.
  Settings::ForgetStaleDrawnWebPassword();
  if (Settings::HasWebPassword()) {
    // One drawn earlier is named again while it is the password in use.
    return Settings::DrawnWebPasswordInUse() ? path : qstring();
  }
  // The configuration lets the owner in without one, or the port would be
  // reachable from elsewhere (it then stays closed until a password is set).
  if (SyncConfig::AllowEmptyPassword() || !listens_on_this_machine_only()) return qstring();

  uint8_t bytes[kPasswordBytes];
  if (random_bytes(bytes, sizeof bytes) != sizeof bytes) {
    log_error("Web interface: no password could be drawn (the system's random source failed)");
    return qstring();
  }
  char* text = base64_encode(bytes, sizeof bytes, nullptr, false, true);
  qstring password = text;
  free(text);
  memset(bytes, 0, sizeof bytes);
  // A new file, so that it is the user's alone whatever was there before.
  qstring content = password;
  content += "\n";
  unlink(path.c_str());
  if (!save_regular_file(path.c_str(), content.data(), content.size())) {
    *problem = unwritable_text(path, errno);
    log_error("%s", problem->c_str());
    return qstring();
  }
  if (!Settings::SetWebPassword(password.c_str())) {
    unlink(path.c_str());
    return qstring();
  }
  log_error("Web interface: no password was set; one was drawn and written to %s", path.c_str());
  return path;
}
