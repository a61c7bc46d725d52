// Owner-only files of the storage folder (see PrivateFiles.h).
#include "platform/PrivateFiles.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

// `fd` is open on what was found: a regular file of ours keeps only its
// owner's bits. 0, or the error number.
int restrict_open_file(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if ((st.st_mode & kOthersBits) == 0) return 0;
  if (st.st_uid != geteuid()) return EPERM;
  return fchmod(fd, st.st_mode & 07700 & ~(S_ISUID | S_ISGID)) == 0 ? 0 : errno;
}

// Opens `name` (relative to `dir`) without following a link and without
// waiting on a pipe.
int open_no_follow(int dir, const char* name, int extra) {
  int fd;
  do {
    fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | extra, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

bool MakePrivateFile(const char* path) {
  if (!path || !*path) {
    errno = EINVAL;
    return false;
  }
  int fd = open_no_follow(AT_FDCWD, path, O_CREAT);
  if (fd < 0) return false;
  int e = restrict_open_file(fd);
  close(fd);
  errno = e;
  return e == 0;
}

int MakeFolderFilesPrivate(const char* folder) {
  DIR* d = folder ? opendir(folder) : nullptr;
  if (!d) return -1;
  int changed = 0;
  const int dir = dirfd(d);
  while (dirent* entry = readdir(d)) {
    struct stat st;
    if (fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & kOthersBits) == 0 || st.st_uid != geteuid())
      continue;
    int fd = open_no_follow(dir, entry->d_name, 0);
    if (fd < 0) continue;
    if (restrict_open_file(fd) == 0) changed++;
    close(fd);
  }
  closedir(d);
  return changed;
}
