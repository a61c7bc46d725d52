// Operating-system services of logging (see LogSystem.h).
#include "foundation/LogSystem.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace logsys {

// Matches in one pass with a single backtrack point, which is the most recent "*". On a mismatch,
// the text restarts one character past where that star last began, so the star takes one more
// character each time. For example, "a*.zip" against "a.b.zip" fails at "b" while trying ".zip".
// It then retries from "b.zip" and then from ".zip", which matches.
bool wildcard_match(const char* pattern, const char* text) {
  // Iterative match with one backtrack point: "*" matches any run.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*text) {
    if (*pattern == '*') {
      while (*pattern == '*') pattern++;
      // A trailing "*" matches whatever text is left.
      if (!*pattern) return true;
      star = pattern;
      resume = text;
    } else if (*pattern == '?' || *pattern == *text) {
      pattern++;
      text++;
    } else if (star) {
      pattern = star;
      text = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') pattern++;
  // Once the text is used up, only stars may remain in the pattern. So "*.zip" against "" is
  // false.
  return *pattern == 0;
}

std::vector<qstring> list_matching(const char* directory, const char* pattern) {
  std::vector<qstring> out;
  DIR* d = opendir(directory);
  if (!d) return out;
  // readdir gives entries in no set order, so the result is unsorted.
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (wildcard_match(pattern, e->d_name)) out.emplace_back(e->d_name);
  }
  closedir(d);
  return out;
}

bool file_mtime(const char* path, int64_t* mtime) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  *mtime = st.st_mtime;
  return true;
}

bool file_size(const char* path, int64_t* size) {
  struct stat st;
  // On failure the size is also set to -1, so a caller that ignores the result sees no stale
  // value.
  if (stat(path, &st) != 0) {
    *size = -1;
    return false;
  }
  *size = st.st_size;
  return true;
}

bool is_regular_file(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const char* path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link still counts as existing.
  return lstat(path, &st) == 0;
}

bool read_small_file(const char* path, size_t max_bytes, qstring* out, size_t* length) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The buffer is one byte larger than the limit so that a longer file is noticed. With max_bytes
  // 4, a 5-byte file gives got = 5 > 4 and the read fails.
  std::string buf(max_bytes + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = read(fd, &buf[got], buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 (end of file) or any error other than EINTR ends the read with what was got.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > max_bytes) return false;
  *out = qstring(buf.data(), got);
  if (length) *length = got;
  return true;
}

bool save_file(const char* path, const void* bytes, size_t length) {
  // O_TRUNC replaces the contents. Mode 0600 applies only when the file is created; an existing
  // file keeps its permissions.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char* p = static_cast<const char*>(bytes);
  while (length > 0) {
    ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  // The result of close is returned, because a write error can first show at close.
  return ::close(fd) == 0;
}

qstring get_env(const char* name) { return qstring(getenv(name)); }

}  // namespace logsys
