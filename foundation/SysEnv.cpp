// Limits, environment and process information over POSIX calls.
#include "foundation/SysEnv.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/Thread.h"
#include "foundation/strfmt.h"

int64_t raise_open_file_limit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  // The hard limit becomes the soft limit, capped at 8192. An unlimited hard limit also gives
  // 8192, and a soft limit above 8192 is set down to 8192.
  rlim_t target = rl.rlim_max;
  if (target == RLIM_INFINITY || target > 8192) target = 8192;
  rl.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  return static_cast<int64_t>(target);
}

int64_t get_max_file_size() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_FSIZE, &rl) != 0) return -2;
  // A limit too large for int64_t is reported as unlimited.
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > static_cast<rlim_t>(INT64_MAX)) return INT64_MAX;
  return static_cast<int64_t>(rl.rlim_cur);
}

qstring get_env(const char* name) {
  const char* v = name ? getenv(name) : nullptr;
  return qstring(v);
}

const char* get_system_language() { return "en"; }
const char* get_system_country() { return "us"; }

void get_default_folder_name(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  format_buf(buffer, size, "%s", "Sync");
}

char* get_current_directory() {
  // A 1024-byte attempt comes first. Only ERANGE, a path too long for it, leads to the second
  // call; any other failure gives null.
  char* buf = static_cast<char*>(malloc(1024));
  if (!buf) return nullptr;
  if (getcwd(buf, 1024)) return buf;
  free(buf);
  if (errno != ERANGE) return nullptr;
  return getcwd(nullptr, 0);  // the system allocates a buffer that fits
}

size_t get_executable_path(const void* module, char* buffer, size_t size) {
  if (module) {
    assert_failed(__FILE__, __LINE__);
    errno = ENOSYS;
    return 0;
  }
  if (!buffer || size == 0) {
    errno = ENOBUFS;
    return 0;
  }
  char path[PATH_MAX];
  // readlink adds no NUL, so one byte is kept for it and set below.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) {
    buffer[0] = 0;
    return 0;
  }
  path[n] = 0;
  qv_assert_fatal(n < kMinThreadStackSize / 2);
  int written = format_buf(buffer, size, "%s", path);
  // With size 10, a path of 9 characters already sets ENOBUFS, even though it fits with its NUL.
  if (static_cast<size_t>(n) >= size - 1) errno = ENOBUFS;  // the path fills the buffer
  return static_cast<size_t>(written);
}

void strerror_copy(int error, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  char tmp[256];
  // GNU strerror_r may return a static text instead of filling tmp.
  const char* text = strerror_r(error, tmp, sizeof tmp);
  // A null text from strerror_r is written as the empty text.
  format_buf(buffer, size, "%s", text ? text : "");
}
