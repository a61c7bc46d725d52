// The storage folder: the per-user folder that holds the settings, the state
// files and the logs. The default follows the XDG data folder; every folder
// this code creates is private to the user (mode 0700).
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/FoundationSettings.h"
#include "foundation/Mutex.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "foundation/strutil.h"
#include "runtime/settings.h"

namespace {

const char kProductFolder[] = "Corvenloft Sync";

Mutex& storage_mutex() {
  static Mutex m;
  return m;
}

qstring& storage_path() {
  static qstring path;
  return path;
}

}  // namespace

qstring GetStoragePath() {
  ScopedLock<Mutex> lock(storage_mutex());
  return storage_path();
}

void SetStoragePath(const char* path) {
  ScopedLock<Mutex> lock(storage_mutex());
  storage_path() = path;
  foundation_settings::set_storage_folder(path);
}

qstring GetStorageFilePath(const char* name) {
  return qstring::adopt(format_alloc("%s%s%s", GetStoragePath().c_str(), "/", name));
}

char* GetStorageFileRealPath(const char* name) {
  if (!name) {
    qv_assert(false);
    return nullptr;
  }
  qstring joined = path_join_ex(GetStoragePath(), qstring(name), true);
  return normalize_path(joined.c_str());
}

bool CreatePrivateDirectories(const char* path) {
  if (!path || !*path) return false;
  qstring p(path);
  // Each prefix that ends before a "/", then the whole path.
  for (size_t i = 1; i <= p.size(); i++) {
    if (i < p.size() && p[i] != '/') continue;
    qstring prefix = p.substr(0, i).c_str();
    if (prefix.empty() || prefix.back() == '/') continue;
    if (mkdir(prefix.c_str(), 0700) == 0) continue;
    int error = errno;
    struct stat st;
    if (error == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    log_error("Can't create folder \"%s\": %d", prefix.c_str(), error);
    errno = error;
    return false;
  }
  return true;
}

bool DefaultStoragePath(qstring* out) {
  const char* data_home = getenv("XDG_DATA_HOME");
  qstring base;
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (data_home && data_home[0] == '/') {
    base = data_home;
  } else {
    const char* home = getenv("HOME");
    if (!home || !*home) {
      log_error("Neither XDG_DATA_HOME nor HOME is set: no storage folder; give one with --storage");
      return false;
    }
    base = path_join(qstring(home), qstring(".local/share"));
  }
  qstring folder = path_join(base, qstring(kProductFolder));
  folder += "/";
  if (!CreatePrivateDirectories(folder.c_str())) return false;
  *out = folder;
  return true;
}
