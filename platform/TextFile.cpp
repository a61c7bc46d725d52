// Bounded reads and one-step replacement of small configuration files.
#include "platform/TextFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool make_parents(const std::string& path) {
  // Creates each ancestor below the root in order. For example, "/a/b/c" makes "/a" and then
  // "/a/b". The last component is never created, and EEXIST is accepted.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    std::string dir = path.substr(0, at);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    // Partial writes continue from where they stopped. A write of 0 counts as failure, so the loop
    // cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool read_text_file(const std::string& path, size_t limit, std::string* out) {
  out->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // FIFOs, devices and directories are refused with EINVAL before any read, so a read can neither
  // block nor run without end.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return false;
  }
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved across close, which may change it.
      int e = errno;
      close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    // Checked before appending, so *out never exceeds limit. For example, with a limit of 65536, a
    // 65537-byte file fails on its last chunk and *out is emptied.
    if (out->size() + static_cast<size_t>(n) > limit) {
      close(fd);
      out->clear();
      errno = EFBIG;
      return false;
    }
    out->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool replace_text_file(const std::string& path, const std::string& text, unsigned mode) {
  if (path.empty() || path[0] != '/' || !make_parents(path)) return false;
  std::string tmp = path + ".tmp";
  // Made afresh, so that it takes the mode asked for.
  unlink(tmp.c_str());
  // O_EXCL with O_NOFOLLOW makes open fail if a file or link appears at tmp after the unlink,
  // instead of writing through it.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return false;
  // fsync before rename makes the renamed file's contents durable. A failing close also counts as
  // failure.
  bool ok = write_all(fd, text) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  // rename swaps the file in one step. On any failure the temporary is removed and the old file
  // stays.
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string user_config_dir() {
  const char* config = getenv("XDG_CONFIG_HOME");
  // A relative $XDG_CONFIG_HOME is ignored.
  if (config && *config == '/') return config;
  const char* home = getenv("HOME");
  if (!home || !*home) return std::string();
  return std::string(home) + "/.config";
}
