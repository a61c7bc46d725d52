// Opening, renaming and checking paths beneath a folder root (see
// RootedHandle.h).
#include "transfer/RootedHandle.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/FileSystem.h"
#include "transfer/osfile.h"

namespace {

// The root without trailing "/" (the file-system root stays "/").
size_t root_length(const qstring& root) {
  size_t n = root.size();
  while (n > 1 && root[n - 1] == '/') n--;
  return n;
}

// Deletes the entry `name` of the open folder `dir`; a folder is emptied
// first through descriptors opened without following links.
int delete_tree_at(int dir, const char* name) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return unlinkat(dir, name, 0) == 0 ? 0 : errno;
  int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* listing = fdopendir(fd);
  if (!listing) {
    int e = errno;
    close(fd);
    return e;
  }
  int first = 0;
  for (;;) {
    errno = 0;
    struct dirent* d = readdir(listing);
    if (!d) break;
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    int e = delete_tree_at(dirfd(listing), d->d_name);
    if (e && !first) first = e;
  }
  closedir(listing);
  if (unlinkat(dir, name, AT_REMOVEDIR) != 0 && !first) first = errno;
  return first;
}

}  // namespace

bool path_below_root(const qstring& root, const qstring& path, qstring* rel) {
  size_t n = root_length(root);
  if (n == 0 || path.size() <= n || memcmp(path.data(), root.data(), n) != 0) return false;
  size_t start = n;
  if (root[n - 1] != '/') {
    if (path[n] != '/') return false;
    start = n + 1;
  }
  if (start >= path.size()) return false;
  *rel = qstring(path.c_str() + start);
  return true;
}

int open_path_below_root(const qstring& root, const qstring& path, int mode, uint32_t attributes) {
  qstring rel;
  if (!path_below_root(root, path, &rel)) {
    errno = EINVAL;
    return -1;
  }
  qstring base(root.c_str(), root_length(root));
  return open_file_below_root(base.c_str(), rel.c_str(), mode, attributes, false);
}

namespace {

// Both holding folders opened below the root; the names in *a_name, *b_name.
// 0 or the error number.
int open_two_parents(const qstring& root, const qstring& a, const qstring& b, int* a_dir, qstring* a_name,
                     int* b_dir, qstring* b_name) {
  qstring a_rel, b_rel;
  if (!path_below_root(root, a, &a_rel) || !path_below_root(root, b, &b_rel)) return EINVAL;
  qstring base(root.c_str(), root_length(root));
  *a_dir = open_parent_below_root(base.c_str(), a_rel.c_str(), false, a_name);
  if (*a_dir < 0) return errno;
  *b_dir = open_parent_below_root(base.c_str(), b_rel.c_str(), false, b_name);
  if (*b_dir < 0) {
    int e = errno;
    close(*a_dir);
    return e;
  }
  return 0;
}

}  // namespace

namespace {

// Runs `step` on the open parent folders and last names of `a` and `b`
// below `root`; 0 or the error number.
template <typename Step>
int with_two_parents(const qstring& root, const qstring& a, const qstring& b, Step step) {
  int a_dir = -1, b_dir = -1;
  qstring a_name, b_name;
  int e = open_two_parents(root, a, b, &a_dir, &a_name, &b_dir, &b_name);
  if (e != 0) return e;
  e = step(a_dir, a_name.c_str(), b_dir, b_name.c_str());
  close(a_dir);
  close(b_dir);
  return e;
}

}  // namespace

int rename_below_root(const qstring& root, const qstring& from, const qstring& to) {
  // renameat moves a link as the link itself: the names are never followed.
  return with_two_parents(root, from, to, fs_rename_noreplace_at);
}

int exchange_below_root(const qstring& root, const qstring& a, const qstring& b) {
  return with_two_parents(root, a, b, fs_rename_exchange_at);
}

int replace_below_root(const qstring& root, const qstring& from, const qstring& to) {
  return with_two_parents(root, from, to, [](int fd, const char* f, int td, const char* t) {
    return renameat(fd, f, td, t) == 0 ? 0 : errno;
  });
}

int link_below_root(const qstring& root, const qstring& from, const qstring& to) {
  return with_two_parents(root, from, to, [](int fd, const char* f, int td, const char* t) {
    return linkat(fd, f, td, t, 0) == 0 ? 0 : errno;
  });
}

int delete_below_root(const qstring& root, const qstring& path) {
  qstring rel, name;
  if (!path_below_root(root, path, &rel)) return EINVAL;
  qstring base(root.c_str(), root_length(root));
  int dir = open_parent_below_root(base.c_str(), rel.c_str(), false, &name);
  if (dir < 0) return errno;
  int e = unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
  close(dir);
  return e;
}

int delete_tree_below_root(const qstring& root, const qstring& path) {
  qstring rel, name;
  if (!path_below_root(root, path, &rel)) return EINVAL;
  qstring base(root.c_str(), root_length(root));
  int dir = open_parent_below_root(base.c_str(), rel.c_str(), false, &name);
  if (dir < 0) return errno;
  int e = delete_tree_at(dir, name.c_str());
  close(dir);
  return e;
}

int check_below_root(const qstring& root, const qstring& path) {
  qstring rel, name;
  if (!path_below_root(root, path, &rel)) return EINVAL;
  qstring base(root.c_str(), root_length(root));
  int dir = open_parent_below_root(base.c_str(), rel.c_str(), false, &name);
  if (dir < 0) return errno;
  struct stat st;
  int e = 0;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) e = ELOOP;
  } else if (errno != ENOENT) {
    e = errno;
  }
  close(dir);
  return e;
}

bool RootedFileHandle::Open(int mode, bool, uint32_t attributes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Close();
  mode_ = mode;
  int fd = open_path_below_root(root_, path_, mode, attributes);
  fd_ = fd;
  error_ = fd == -1 ? errno : 0;
  return error_ == 0;
}

bool RootedStreamHandle::Open(int mode, bool no_cache, uint32_t attributes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int e = check_below_root(root_, GetHostPath());
  if (e != 0) {
    Close();
    error_ = e;
    return false;
  }
  return StreamHandle::Open(mode, no_cache, attributes);
}

SyncHandlePtr CreateRootedHandle(const qstring& root, const qstring& path, int kind) {
  if (kind == HANDLE_STREAM) return std::make_shared<RootedStreamHandle>(root, path);
  return std::make_shared<RootedFileHandle>(root, path);
}
