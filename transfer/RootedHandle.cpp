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

RootedFolders::RootedFolders(const qstring& root) : root_(root.c_str(), root_length(root)) {}

RootedFolders::~RootedFolders() {
  for (auto& [folder, fd] : open_) close(fd);
}

int RootedFolders::Parent(const qstring& path, qstring* name) {
  qstring rel;
  if (!path_below_root(root_, path, &rel)) {
    errno = EINVAL;
    return -1;
  }
  const size_t slash = rel.rfind('/');
  const qstring folder = slash == std::string::npos ? qstring() : qstring(rel.c_str(), slash);
  for (auto& [known, fd] : open_) {
    if (known != folder) continue;
    // The last name is checked as the walk would check it.
    const char* last = rel.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    if (!is_safe_component(last, strlen(last))) {
      errno = EINVAL;
      return -1;
    }
    *name = qstring(last);
    return fd;
  }
  int fd = open_parent_below_root(root_.c_str(), rel.c_str(), false, name);
  if (fd < 0) return -1;
  open_.emplace_back(folder, fd);
  return fd;
}

int open_path_below_root(const qstring& root, const qstring& path, int mode, uint32_t attributes) {
  RootedFolders folders(root);
  return open_path_below_root(folders, path, mode, attributes);
}

int open_path_below_root(RootedFolders& folders, const qstring& path, int mode, uint32_t attributes) {
  qstring name;
  int parent = folders.Parent(path, &name);
  if (parent < 0) return -1;
  return open_file_at(parent, name.c_str(), mode, attributes);
}

namespace {

// Runs `step` on the open parent folders and last names of `a` and `b`;
// 0 or the error number.
template <typename Step>
int with_two_parents(RootedFolders& folders, const qstring& a, const qstring& b, Step step) {
  qstring a_name, b_name;
  int a_dir = folders.Parent(a, &a_name);
  if (a_dir < 0) return errno;
  int b_dir = folders.Parent(b, &b_name);
  if (b_dir < 0) return errno;
  return step(a_dir, a_name.c_str(), b_dir, b_name.c_str());
}

}  // namespace

int rename_below_root(const qstring& root, const qstring& from, const qstring& to) {
  RootedFolders folders(root);
  return rename_below_root(folders, from, to);
}

int rename_below_root(RootedFolders& folders, const qstring& from, const qstring& to) {
  // renameat moves a link as the link itself: the names are never followed.
  return with_two_parents(folders, from, to, fs_rename_noreplace_at);
}

int exchange_below_root(const qstring& root, const qstring& a, const qstring& b) {
  RootedFolders folders(root);
  return exchange_below_root(folders, a, b);
}

int exchange_below_root(RootedFolders& folders, const qstring& a, const qstring& b) {
  return with_two_parents(folders, a, b, fs_rename_exchange_at);
}

int replace_below_root(const qstring& root, const qstring& from, const qstring& to) {
  RootedFolders folders(root);
  return replace_below_root(folders, from, to);
}

int replace_below_root(RootedFolders& folders, const qstring& from, const qstring& to) {
  return with_two_parents(folders, from, to, [](int fd, const char* f, int td, const char* t) {
    return renameat(fd, f, td, t) == 0 ? 0 : errno;
  });
}

int link_below_root(const qstring& root, const qstring& from, const qstring& to) {
  RootedFolders folders(root);
  return link_below_root(folders, from, to);
}

int link_below_root(RootedFolders& folders, const qstring& from, const qstring& to) {
  return with_two_parents(folders, from, to, [](int fd, const char* f, int td, const char* t) {
    return linkat(fd, f, td, t, 0) == 0 ? 0 : errno;
  });
}

int delete_below_root(const qstring& root, const qstring& path) {
  RootedFolders folders(root);
  return delete_below_root(folders, path);
}

int delete_below_root(RootedFolders& folders, const qstring& path) {
  qstring name;
  int dir = folders.Parent(path, &name);
  if (dir < 0) return errno;
  return unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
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
  RootedFolders folders(root);
  return check_below_root(folders, path);
}

int check_below_root(RootedFolders& folders, const qstring& path) {
  qstring name;
  int dir = folders.Parent(path, &name);
  if (dir < 0) return errno;
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return S_ISLNK(st.st_mode) ? ELOOP : 0;
  return errno != ENOENT ? errno : 0;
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
