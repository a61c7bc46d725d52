// Operations on one path below a folder root through the descriptor of its
// holding folder (the *at calls), so no link on the way is ever followed.
#include "transfer/RootedPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "transfer/RootedHandle.h"
#include "transfer/SyncFileInfo.h"
#include "transfer/osfile.h"

RootedPath::RootedPath(const qstring& root, const qstring& full_path) : path_(full_path) {
  qstring rel;
  if (!path_below_root(root, full_path, &rel)) {
    error_ = EINVAL;
    return;
  }
  qstring base(root);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  parent_ = open_parent_below_root(base.c_str(), rel.c_str(), false, &name_);
  if (parent_ < 0) error_ = errno ? errno : EINVAL;
}

RootedPath::RootedPath(RootedFolders& folders, const qstring& full_path) : path_(full_path), owns_parent_(false) {
  parent_ = folders.Parent(full_path, &name_);
  if (parent_ < 0) error_ = errno ? errno : EINVAL;
}

RootedPath::~RootedPath() {
  if (parent_ >= 0 && owns_parent_) close(parent_);
}

void RootedPath::Load(SyncFileInfo& info) const {
  info.path = path_;
  info.link_target.clear();
  memset(&info.status, 0, sizeof info.status);
  info.error = 0;
  if (parent_ < 0) {
    info.error = error_;
    return;
  }
  struct stat st;
  if (fstatat(parent_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    info.error = errno;
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    qstring target;
    size_t size = 256;
    for (;;) {
      std::string buffer(size, '\0');
      ssize_t n = readlinkat(parent_, name_.c_str(), buffer.data(), size);
      if (n < 0) {
        info.error = errno;
        return;
      }
      if (static_cast<size_t>(n) < size) {
        info.link_target = qstring(buffer.data(), static_cast<size_t>(n));
        break;
      }
      size *= 2;
    }
  }
  info.status = st;
}

int RootedPath::ReadWhole(Vector<uint8_t>* out, uint64_t most) const {
  out->clear();
  if (parent_ < 0) return error_;
  // Non-blocking: a pipe planted under the name must not hold the reader.
  int fd = openat(parent_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (static_cast<uint64_t>(st.st_size) > most) {
    err = EFBIG;
  } else {
    uint8_t* p = out->append_uninit(st.st_size);
    size_t done = 0;
    while (done < static_cast<size_t>(st.st_size)) {
      ssize_t n = read(fd, p + done, static_cast<size_t>(st.st_size) - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (err) out->clear();
  }
  close(fd);
  return err;
}

int RootedPath::MakeFolder() {
  if (parent_ < 0) return error_;
  return mkdirat(parent_, name_.c_str(), 0777 & ~saved_umask()) == 0 ? 0 : errno;
}

int RootedPath::MakeLink(const qstring& target) {
  if (parent_ < 0) return error_;
  return symlinkat(target.c_str(), parent_, name_.c_str()) == 0 ? 0 : errno;
}

int RootedPath::MakeEmptyFile() {
  if (parent_ < 0) return error_;
  int fd = openat(parent_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666 & ~saved_umask());
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

int RootedPath::Remove() {
  if (parent_ < 0) return error_;
  return unlinkat(parent_, name_.c_str(), 0) == 0 ? 0 : errno;
}

int RootedPath::SetTime(int64_t seconds) {
  if (parent_ < 0) return error_;
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(seconds);
  ts[0].tv_nsec = 0;
  ts[1] = ts[0];
  return utimensat(parent_, name_.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int RootedPath::SetMode(uint32_t mode) {
  if (parent_ < 0) return error_;
  mode &= 07777 & ~saved_umask();
  int fd = openat(parent_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    int e = fchmod(fd, mode) == 0 ? 0 : errno;
    close(fd);
    return e;
  }
  if (errno != EACCES) return errno;
  // Not readable for us: change it by name once it is known not to be a link.
  struct stat st;
  if (fstatat(parent_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  return fchmodat(parent_, name_.c_str(), mode, 0) == 0 ? 0 : errno;
}
