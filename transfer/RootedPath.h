// One path below a folder root, reached from the root folder by folder
// without following a link, and the changes a job makes to the object there:
// look it up, make a folder, a link (as data: its target is never followed)
// or an empty file, remove it, set its time and permissions. Whatever a peer
// names, nothing outside the folder is looked at or changed.
#pragma once

#include <cstdint>

#include "foundation/templates.h"

class RootedFolders;
class SyncFileInfo;

class RootedPath {
 public:
  // `full_path` must lie strictly below `root`; the folder that holds it is
  // opened at once.
  RootedPath(const qstring& root, const qstring& full_path);
  // The same through the holding folder `folders` keeps open (not closed here).
  RootedPath(RootedFolders& folders, const qstring& full_path);
  ~RootedPath();
  RootedPath(const RootedPath&) = delete;
  RootedPath& operator=(const RootedPath&) = delete;

  // 0 when the folder holding the path was reached; else why not: ENOENT or
  // ENOTDIR (a folder on the way is missing or is a file), ELOOP (a link on
  // the way), EINVAL (not below the root, or an unsafe name).
  int ParentError() const { return error_; }

  // The object at the path as SyncFileInfo::Load describes it, never
  // following a link; a path whose holding folder cannot be reached through
  // folders gets that error (ENOENT/ENOTDIR: nothing is there).
  void Load(SyncFileInfo& info) const;

  // Each answers 0 or the error number.
  int MakeFolder();
  int MakeLink(const qstring& target);
  int MakeEmptyFile();
  // A file, empty file or link (never a folder).
  int Remove();
  // Modification (and access) time; a link's own time.
  int SetTime(int64_t seconds);
  // Permissions (minus the saved mask) of a file or folder; a link is refused.
  int SetMode(uint32_t mode);

  // The whole regular file at the path, opened without following a link,
  // when it holds at most `most` bytes: 0, or the error number (ELOOP for a
  // link, EINVAL for anything but a regular file, EFBIG when larger).
  int ReadWhole(Vector<uint8_t>* out, uint64_t most) const;

  const qstring& GetPath() const { return path_; }

 private:
  qstring path_;
  qstring name_;
  int parent_ = -1;
  bool owns_parent_ = true;
  int error_ = 0;
};
