// The single-instance lock: an exclusive lock on the pid file, held for as
// long as the process runs, with the process id written into the file so
// that a second start can name the running one.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/gui/settings.h"
#include "core/linux/src/SyncConfig.h"
#include "foundation/strfmt.h"

SyncConfig::~SyncConfig() {
  if (pid_fd_ >= 0) close(pid_fd_);
}

qstring SyncConfig::PidFilePath() const {
  if (!pid_file.empty()) return pid_file;
  qstring folder = GetStoragePath();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return string_fmt("%s/%s.pid", folder.c_str(), "sync");
}

bool SyncConfig::LockPidFile(qstring* error) {
  if (pid_fd_ >= 0) return true;
  qstring path = PidFilePath();
  // Never through a symbolic link: one planted under the name would make the
  // lock and the pid land in a file of someone else's choosing.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    *error = string_fmt("Can't open pid file %s. %S", path.c_str(), strerror(e));
    return false;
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
    return false;
  }
  pid_fd_ = fd;
  return true;
}

void SyncConfig::WritePid() {
  if (pid_fd_ < 0) return;
  char text[32];
  int n = format_buf(text, sizeof text, "%u\n", static_cast<unsigned>(getpid()));
  if (ftruncate(pid_fd_, 0) != 0) return;
  ssize_t done = pwrite(pid_fd_, text, static_cast<size_t>(n), 0);
  (void)done;
}
