// Opening the files of a download beneath their folder root: the own file,
// its suffix copy, the part, temporary and old files. No link on the way from
// the root (nor the last component) is followed, so a link planted inside the
// folder can make an open fail but never send bytes outside the folder. Each
// step walks from the root itself or uses the folders a job keeps open.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/templates.h"
#include "transfer/SyncHandle.h"

// The part of `path` after `root` and one "/"; false when `path` does not lie
// strictly below `root`.
bool path_below_root(const qstring& root, const qstring& path, qstring* rel);
// The holding folders of paths below one root, each reached once as
// open_parent_below_root does (folder by folder, no link followed) and kept
// open for the steps of one job, which then act on names in them: a job of
// ten steps walks each folder from the root once, not ten times. Closed with
// the object; a folder that could not be reached is tried again next time.
class RootedFolders {
 public:
  explicit RootedFolders(const qstring& root);
  ~RootedFolders();
  RootedFolders(const RootedFolders&) = delete;
  RootedFolders& operator=(const RootedFolders&) = delete;

  // The descriptor (kept here) of the folder holding `path` and the last
  // name of `path`; -1 with errno set (EINVAL: not below the root).
  int Parent(const qstring& path, qstring* name);
  const qstring& root() const { return root_; }

 private:
  qstring root_;
  // Folder below the root ("" for the root itself) and its descriptor.
  std::vector<std::pair<qstring, int>> open_;
};

// open_file_below_root for a full path: -1 with EINVAL when it does not lie
// below `root`. Missing folders on the way are not made.
int open_path_below_root(const qstring& root, const qstring& path, int mode, uint32_t attributes);
int open_path_below_root(RootedFolders& folders, const qstring& path, int mode, uint32_t attributes);
// Renames one path below `root` to another unless the target exists, without
// following a link on either way. 0 or the error number (EEXIST: the target
// is there).
int rename_below_root(const qstring& root, const qstring& from, const qstring& to);
int rename_below_root(RootedFolders& folders, const qstring& from, const qstring& to);
// Swaps the objects at two existing paths below `root` in one step, without
// following a link on either way. 0 or the error number (ENOTSUP: the file
// system cannot swap).
int exchange_below_root(const qstring& root, const qstring& a, const qstring& b);
int exchange_below_root(RootedFolders& folders, const qstring& a, const qstring& b);
// Renames `from` to `to` below `root`, replacing what is at `to` in the same
// step. 0 or the error number.
int replace_below_root(const qstring& root, const qstring& from, const qstring& to);
int replace_below_root(RootedFolders& folders, const qstring& from, const qstring& to);
// Gives the file at `from` the second name `to` below `root` (a hard link;
// a link at `from` is linked as the link). 0 or the error number.
int link_below_root(const qstring& root, const qstring& from, const qstring& to);
int link_below_root(RootedFolders& folders, const qstring& from, const qstring& to);
// Deletes the file `path` below `root`; a link there goes as the link
// itself. 0 or the error number (ENOENT: nothing was there).
int delete_below_root(const qstring& root, const qstring& path);
int delete_below_root(RootedFolders& folders, const qstring& path);
// Deletes whatever is at `path` below `root`: a file or link as itself, a
// folder with everything in it, never descending through a link. Keeps
// going past what cannot be deleted; 0 when all went, else the first error.
int delete_tree_below_root(const qstring& root, const qstring& path);
// 0 when the folder that holds `path` is reached from `root` through folders
// only and `path` itself, when present, is not a link; else the error number.
int check_below_root(const qstring& root, const qstring& path);
int check_below_root(RootedFolders& folders, const qstring& path);

// A file handle whose Open goes through open_path_below_root. The no-cache
// request is not offered: files of a download are opened without it.
class RootedFileHandle : public FileHandle {
 public:
  RootedFileHandle(const qstring& root, const qstring& path) : FileHandle(path), root_(root) {}
  bool Open(int mode, bool no_cache = false, uint32_t attributes = FA_NORMAL) override;

 private:
  qstring root_;
};

// A stream handle whose host file is checked with check_below_root first.
class RootedStreamHandle : public StreamHandle {
 public:
  RootedStreamHandle(const qstring& root, const qstring& path) : StreamHandle(path), root_(root) {}
  bool Open(int mode, bool no_cache = false, uint32_t attributes = FA_NORMAL) override;

 private:
  qstring root_;
};

// A rooted handle of the kind: HANDLE_STREAM gives a stream handle, every
// other kind a file handle.
SyncHandlePtr CreateRootedHandle(const qstring& root, const qstring& path, int kind);
