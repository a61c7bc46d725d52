// Save and load sequences over the three names of a state file.
#include "foundation/GuardedFile.h"

#include <errno.h>
#include <unistd.h>

#include "foundation/FileUtil.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"

bool save_file_guarded(const char* path, const void* data, size_t length,
                       LoadCallback callback, void* context) {
  qstring fresh = string_fmt("%s.new", path);
  qstring old = string_fmt("%s.old", path);
  if (!write_guarded_content(fresh.c_str(), data, length)) {
    int e = errno;
    unlink_path(fresh.c_str());
    log_error("Can't write %s - %d", fresh.c_str(), e);
    errno = e;
    return false;
  }
  int code = try_load_file(fresh.c_str(), callback, context);
  if (code != LOAD_OK) {
    log_error("Can't save %s: the new copy does not read back (code %d)", path, code);
    return false;
  }
  // The current file becomes the backup. A hard link keeps it under its own
  // name too, so that the path always holds a complete file; where links are
  // not possible it is renamed (the next load then takes the ".new" file).
  unlink_path(old.c_str());
  if (link(path, old.c_str()) != 0 && errno != ENOENT) move_file(path, old.c_str());
  if (rename(fresh.c_str(), path) == 0) return true;
  int e = errno;
  log_error("Can't move %s into place - %d", fresh.c_str(), e);
  errno = e;
  return false;
}

int load_file_guarded(const char* path, LoadCallback callback, void* context) {
  const qstring candidates[3] = {qstring(path), string_fmt("%s.new", path),
                                 string_fmt("%s.old", path)};
  bool mismatched[3] = {false, false, false};
  for (int i = 0; i < 3; i++) {
    int code = try_load_file(candidates[i].c_str(), callback, context);
    if (code == LOAD_OK) return i == 0 ? GUARDED_LOADED : GUARDED_LOADED_BACKUP;
    mismatched[i] = code == LOAD_GUARD_MISMATCH;
  }
  for (int i = 0; i < 3; i++) {
    if (!mismatched[i]) continue;
    if (try_load_file(candidates[i].c_str(), callback, context, true) == LOAD_OK) {
      log_error("Loaded %s although it does not match its guard", candidates[i].c_str());
      return GUARDED_LOADED_DAMAGED;
    }
  }
  return GUARDED_NOT_LOADED;
}
