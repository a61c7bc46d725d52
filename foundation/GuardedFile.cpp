// Save and load sequences over the three names of a state file.
#include "foundation/GuardedFile.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "foundation/FileUtil.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"

bool save_file_guarded(const char* path, const void* data, size_t length, LoadCallback callback, void* context) {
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
  if (rename(fresh.c_str(), path) == 0) {
    // The rename lives in the folder's entries: until they reach the disk, a
    // power cut could bring back the old name and lose the new state.
    const char* name = get_file_name(path);
    qstring folder = name == path ? qstring(".") : qstring(path, static_cast<size_t>(name - path));
    if (int e = sync_directory(folder.c_str()))
      log_error("Can't flush folder %s after saving %s - %d", folder.c_str(), path, e);
    return true;
  }
  int e = errno;
  log_error("Can't move %s into place - %d", fresh.c_str(), e);
  errno = e;
  return false;
}

int load_file_guarded(const char* path, LoadCallback callback, void* context, GuardedLoadReport* report) {
  const qstring candidates[3] = {qstring(path), string_fmt("%s.new", path), string_fmt("%s.old", path)};
  int codes[3];
  for (int i = 0; i < 3; i++) {
    codes[i] = try_load_file(candidates[i].c_str(), callback, context);
    if (codes[i] == LOAD_OK) return i == 0 ? GUARDED_LOADED : GUARDED_LOADED_BACKUP;
  }
  for (int i = 0; i < 3; i++) {
    if (codes[i] != LOAD_GUARD_MISMATCH) continue;
    if (try_load_file(candidates[i].c_str(), callback, context, true) == LOAD_OK) {
      log_error("Loaded %s although it does not match its guard", candidates[i].c_str());
      return GUARDED_LOADED_DAMAGED;
    }
  }
  if (report) {
    for (int i = 0; i < 3; i++) {
      if (codes[i] == LOAD_NO_FILE) continue;
      report->unusable++;
      // One that did not match its guard has its copy already.
      if (codes[i] != LOAD_GUARD_MISMATCH) report->uncopied.push_back(candidates[i]);
    }
  }
  return GUARDED_NOT_LOADED;
}

void keep_unusable_candidates(const GuardedLoadReport& report) {
  for (const qstring& path : report.uncopied) {
    char* bad = make_unique_file_name(path.c_str(), "bad");
    if (bad && rename(path.c_str(), bad) == 0)
      log_error("File %s could not be used; it is kept as %s", path.c_str(), bad);
    else
      log_error("File %s could not be used, and could not be kept aside - %d", path.c_str(), errno);
    free(bad);
  }
}
