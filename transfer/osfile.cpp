// The part of the file layer that depends on the sync folders: stream copies
// through handles, the look-up by identity, the mount guard and opening
// below a folder root. The plain layer is foundation/FileUtil.
#include "transfer/osfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "foundation/strfmt.h"
#include "platform/FileSystem.h"
#include "transfer/FileId.h"
#include "transfer/SyncFileInfo.h"
#include "transfer/SyncHandle.h"

// Rejects a component that is empty (as "a//b", a leading slash or a trailing slash yields),
// longer than kMaxFileNameBytes, "." or "..", or that holds a NUL within its n bytes.
bool is_safe_component(const char* p, size_t n) {
  if (n == 0 || n > kMaxFileNameBytes) return false;
  if (n == 1 && p[0] == '.') return false;
  if (n == 2 && p[0] == '.' && p[1] == '.') return false;
  return memchr(p, '\0', n) == nullptr;
}

// Each alternate stream of `from` copied to the same stream of `to`.
void copy_file_streams(const char* from, const char* to) {
  SyncFileInfo info(from);
  if (!info.ListStreams()) return;
  // A failed copy of one stream does not stop the others.
  for (const auto& s : info.streams) {
    auto handle = SyncHandle::Create(qstring(string_fmt("%s/%s", to, s.name.c_str())), HANDLE_STREAM);
    handle->CopyFrom(string_fmt("%s/%s", from, s.name.c_str()).c_str(), HANDLE_STREAM);
  }
}

void install_stream_copy() { set_stream_copier(copy_file_streams); }

qstring path_from_file_id(const FileId& id) {
  qstring path;
  fs_path_from_file_id(id.high, id.low, &path);
  return path;
}

// ---------------------------------------------------------------------------
// The mount guard

bool is_mount_container(const char* real_parent) {
  static const char* const kExact[] = {"/mnt", "/media"};
  static const char* const kOneBelow[] = {"/media/", "/run/media/"};
  for (const char* p : kExact)
    if (strcmp(real_parent, p) == 0) return true;
  for (const char* p : kOneBelow) {
    size_t n = strlen(p);
    // A prefix match counts only with a non-empty rest and no further slash: "/media/u" matches,
    // "/media/u/disk" and "/run/media/" do not.
    if (strncmp(real_parent, p, n) == 0 && real_parent[n] && !strchr(real_parent + n, '/')) return true;
  }
  return false;
}

int create_directory_ex(const char* path, uint32_t mode, bool existing_ok) {
  // Resolve the folder that would hold the new one.
  qstring text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // Trailing slashes are dropped first: "/a/b/" gives parent "/a", "x" gives "." and "/x" gives
  // "/".
  size_t slash = text.rfind('/');
  qstring parent = slash == std::string::npos ? qstring(".") : slash == 0 ? qstring("/") : qstring(text.c_str(), slash);
  char real[PATH_MAX];
  // realpath resolves links in the parent, so a link pointing into "/media" is caught too. An
  // existing directory passes on to mkdir and the EEXIST case. When the parent cannot be resolved,
  // the guard is skipped and mkdir reports the error.
  if (realpath(parent.c_str(), real) && is_mount_container(real) && !is_directory(path)) {
    errno = ENOENT;
    return -1;
  }
  if (mkdir(path, (mode & 0777) & ~saved_umask()) == 0) return 0;
  // A non-directory already at `path` still fails, with errno EEXIST.
  if (errno == EEXIST && existing_ok && is_directory(path)) return 0;
  return -1;
}

bool create_directory(const char* path) { return create_directory_ex(path, 0777, true) == 0; }

// ---------------------------------------------------------------------------
// Below a folder root

int open_parent_below_root(const char* root, const char* rel, bool create, qstring* name) {
  // The root itself is opened following links; only the components below it are guarded.
  int dir = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const char* p = rel;
  for (;;) {
    const char* slash = strchr(p, '/');
    size_t n = slash ? static_cast<size_t>(slash - p) : strlen(p);
    if (!is_safe_component(p, n)) {
      close(dir);
      errno = EINVAL;
      return -1;
    }
    qstring component(p, n);
    // The last component is returned unopened in *name, with `dir` still open; the caller must
    // close it.
    if (!slash) {
      *name = component;
      return dir;
    }
    // With O_NOFOLLOW, a link as a component fails here instead of being entered.
    int next = openat(dir, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means the folder appeared meanwhile; it is opened again, and a link is still
      // refused.
      if (mkdirat(dir, component.c_str(), 0777 & ~saved_umask()) == 0 || errno == EEXIST)
        next = openat(dir, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // errno is saved first because close may overwrite it.
    int e = errno;
    close(dir);
    if (next < 0) {
      errno = e;
      return -1;
    }
    // Ownership passes to the child, so only one folder descriptor is held at a time.
    dir = next;
    p = slash + 1;
  }
}

int open_folder_below_root(const char* root, const char* rel, bool create) {
  // A null or empty `rel` opens the root itself.
  if (!rel || !*rel) return open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  qstring name;
  int parent = open_parent_below_root(root, rel, create, &name);
  if (parent < 0) return -1;
  int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    if (mkdirat(parent, name.c_str(), 0777 & ~saved_umask()) == 0 || errno == EEXIST)
      fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  int e = errno;
  close(parent);
  errno = e;
  return fd;
}

int open_file_below_root(const char* root, const char* rel, int mode, uint32_t attributes, bool create_parents) {
  qstring name;
  int parent = open_parent_below_root(root, rel, create_parents, &name);
  if (parent < 0) return -1;
  int fd = open_file_at(parent, name.c_str(), mode, attributes);
  int e = errno;
  close(parent);
  errno = e;
  return fd;
}

int open_file_at(int parent, const char* name, int mode, uint32_t attributes) {
  int flags = open_mode_flags(mode);
  // open_mode_flags answers a negative value for a mode it does not know.
  if (flags < 0) {
    errno = EINVAL;
    return -1;
  }
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (mode == OPEN_CREATE_NEW) {
    // Whatever was there (a file or a link) goes; the new file is made afresh.
    unlinkat(parent, name, 0);
    flags |= O_EXCL;
  }
  uint32_t perm = attribute_permissions(attributes) & ~saved_umask();
  int fd;
  // The open is retried while a signal interrupts it.
  do {
    fd = openat(parent, name, flags, perm);
  } while (fd < 0 && errno == EINTR);
  return fd;
}
