// The web interface's first password (see FirstWebPassword.h).
#include "startup/FirstWebPassword.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/linux/src/SyncConfig.h"
#include "foundation/FileData.h"
#include "foundation/FileUtil.h"
#include "foundation/Random.h"
#include "foundation/SockAddr.h"
#include "foundation/codecs.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "runtime/NetworkLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"

namespace {

// 18 bytes of the system's random source: 24 characters of URL-safe Base64.
constexpr size_t kPasswordBytes = 18;

// The password the file holds, without its line break; false when there is
// no such file or it holds anything else.
bool read_password_file(const qstring& path, qstring* password) {
  std::shared_ptr<FileData> data = FileData::load_regular(path.c_str());
  if (data->error() || data->size() == 0 || data->size() > 256) return false;
  password->assign(reinterpret_cast<const char*>(data->data()), data->size());
  while (!password->empty() && password->back() == '\n') password->pop_back();
  return !password->empty();
}

bool listens_on_this_machine_only() {
  NetworkLock lock;
  bool ok = false;
  SockAddr address = SockAddr::parse(g_webui_settings.listen.c_str(), &ok);
  return ok && address.is_loopback();
}

}  // namespace

qstring settle_first_web_password() {
  const qstring path = path_join(GetStoragePath(), qstring(kFirstWebPasswordFile));
  qstring password;
  if (Settings::HasWebPassword()) {
    // One drawn earlier is named again while it is the password in use.
    if (read_password_file(path, &password) && Settings::WebPasswordMatches(password.data(), password.size()))
      return path;
    return qstring();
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
  password = text;
  free(text);
  memset(bytes, 0, sizeof bytes);
  // A new file, so that it is the user's alone whatever was there before.
  qstring content = password;
  content += "\n";
  unlink(path.c_str());
  if (!save_regular_file(path.c_str(), content.data(), content.size())) {
    log_error("Web interface: the file %s for its password could not be written: %s", path.c_str(), strerror(errno));
    return qstring();
  }
  if (!Settings::SetWebPassword(password.c_str())) {
    unlink(path.c_str());
    return qstring();
  }
  log_error("Web interface: no password was set; one was drawn and written to %s", path.c_str());
  return path;
}
