// The single-instance lock: an exclusive lock on the storage folder's pid
// file and on the pid file the configuration names, held for as long as the
// process runs, with the process id written into both so that a second start
// can name the running one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/linux/src/SyncConfig.h"
#include "foundation/strfmt.h"
#include "runtime/settings.h"

namespace {

// Opens the pid file (made with `mode` when new) and takes its lock: the
// descriptor, or -1 with the reason in *error.
int lock_pid_file(const qstring& path, mode_t mode, qstring* error) {
  // Never through a symbolic link: one planted under the name would make the
  // lock and the pid land in a file of someone else's choosing.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int e = errno;
    *error = string_fmt("Can't open pid file %s. %S", path.c_str(), strerror(e));
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = string_fmt("Can't lock pid file. It seems %s is already running", "Corvenloft Sync");
    char text[20] = {};
    ssize_t n = pread(fd, text, 19, 0);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) n--;
    if (n > 0) {
      text[n] = '\0';
      *error += string_fmt(" with pid %s", text);
    }
    close(fd);
    return -1;
  }
  return fd;
}

bool same_file(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void write_pid(int fd) {
  if (fd < 0) return;
  char text[32];
  int n = format_buf(text, sizeof text, "%u\n", static_cast<unsigned>(getpid()));
  if (ftruncate(fd, 0) != 0) return;
  ssize_t done = pwrite(fd, text, static_cast<size_t>(n), 0);
  (void)done;
}

}  // namespace

SyncConfig::~SyncConfig() {
  if (pid_fd_ >= 0) close(pid_fd_);
  if (storage_pid_fd_ >= 0) close(storage_pid_fd_);
}

qstring SyncConfig::StoragePidFilePath() {
  qstring folder = GetStoragePath();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return string_fmt("%s/%s.pid", folder.c_str(), "sync");
}

qstring SyncConfig::PidFilePath() const {
  if (!pid_file.empty()) return pid_file;
  return StoragePidFilePath();
}

bool SyncConfig::LockPidFile(qstring* error) {
  if (pid_fd_ >= 0) return true;
  // One process per storage folder whatever "pid_file" says: two cores on one
  // folder would overwrite each other's state files.
  if (storage_pid_fd_ < 0) {
    // Like every file of the storage folder, for its owner only.
    storage_pid_fd_ = lock_pid_file(StoragePidFilePath(), 0600, error);
    if (storage_pid_fd_ < 0) return false;
  }
  qstring path = PidFilePath();
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0 && same_file(fd, storage_pid_fd_)) {
    // The storage folder's own pid file, locked already through the other
    // descriptor (a second lock of it would fail against our own).
    close(fd);
    pid_fd_ = fcntl(storage_pid_fd_, F_DUPFD_CLOEXEC, 0);
    if (pid_fd_ < 0) *error = string_fmt("Can't open pid file %s. %S", path.c_str(), strerror(errno));
    return pid_fd_ >= 0;
  }
  if (fd >= 0) close(fd);
  // One the configuration names elsewhere is read by service managers.
  pid_fd_ = lock_pid_file(path, 0644, error);
  return pid_fd_ >= 0;
}

void SyncConfig::WritePid() {
  write_pid(pid_fd_);
  if (pid_fd_ >= 0 && storage_pid_fd_ >= 0 && !same_file(pid_fd_, storage_pid_fd_)) write_pid(storage_pid_fd_);
}
