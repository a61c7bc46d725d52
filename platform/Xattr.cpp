// Stream names mapped into the "user." namespace of l*xattr.
#include "platform/Xattr.h"

#include <linux/limits.h>
#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

std::atomic<int> g_refused_error{0};
std::atomic<size_t> g_refused_min_size{0};

const char kPrefix[] = "user.";
// Length of "user." without its NUL, 5, used both to test for the prefix and to strip it from
// listed names.
const size_t kPrefixLen = sizeof kPrefix - 1;

// Holds the disk name of one call; names longer than the system allows fail
// in the system call with ERANGE.
struct DiskName {
  // name is null when the stream name is null or when prefix, name and NUL do not fit in buf;
  // every caller turns that into ERANGE.
  char buf[XATTR_NAME_MAX + 8];
  const char* name;
  explicit DiskName(const char* stream) { name = xattr_disk_name(stream, buf, sizeof buf); }
};

}  // namespace

const char* xattr_disk_name(const char* stream_name, char* buffer, size_t size) {
  if (!stream_name || size == 0) return nullptr;
  // A name that already carries the prefix is returned as given, pointing into the caller's string
  // rather than into buffer.
  if (strncmp(stream_name, kPrefix, kPrefixLen) == 0) return stream_name;
  size_t n = strlen(stream_name);
  // Example: stream "foo" needs 5 + 3 + 1 = 9 bytes, so a buffer of 8 returns null.
  if (kPrefixLen + n + 1 > size) return nullptr;
  memcpy(buffer, kPrefix, kPrefixLen);
  memcpy(buffer + kPrefixLen, stream_name, n + 1);
  return buffer;
}

ssize_t xattr_list(const char* path, char* buffer, size_t size) {
  std::vector<char> raw;
  ssize_t n;
  for (;;) {
    // A size of 0 means no attributes at all and a negative one is an error; both go back to the
    // caller unchanged.
    n = llistxattr(path, nullptr, 0);
    if (n <= 0) return n;
    raw.resize(static_cast<size_t>(n));
    n = llistxattr(path, raw.data(), raw.size());
    if (n >= 0) break;
    if (errno != ERANGE) return -1;  // grew between the two calls: ask again
  }
  std::vector<char> out;
  for (ssize_t i = 0; i < n;) {
    const char* name = raw.data() + i;
    size_t len = strnlen(name, static_cast<size_t>(n - i));
    // Names of other namespaces and the bare "user." entry, which would give an empty stream name,
    // are left out of the list.
    if (len > kPrefixLen && strncmp(name, kPrefix, kPrefixLen) == 0)
      out.insert(out.end(), name + kPrefixLen, name + len + 1);
    i += static_cast<ssize_t>(len) + 1;
  }
  // The length reported is that of the filtered list, which can be shorter than what llistxattr
  // reported.
  if (size == 0) return static_cast<ssize_t>(out.size());
  if (out.size() > size) {
    errno = ERANGE;
    return -1;
  }
  if (!out.empty()) memcpy(buffer, out.data(), out.size());
  return static_cast<ssize_t>(out.size());
}

ssize_t xattr_get(const char* path, const char* name, void* buffer, size_t size) {
  DiskName d(name);
  if (!d.name) {
    errno = ERANGE;
    return -1;
  }
  // With size 0 a null buffer is passed, so lgetxattr returns only the value's length.
  return lgetxattr(path, d.name, size ? buffer : nullptr, size);
}

void xattr_refuse_sets_for_test(int error, size_t min_size) {
  // min_size is stored before error, so a caller that loads the new error also sees the size that
  // goes with it.
  g_refused_min_size.store(min_size);
  g_refused_error.store(error);
}

int xattr_set(const char* path, const char* name, const void* value, size_t size) {
  if (int refused = g_refused_error.load(); refused != 0 && size >= g_refused_min_size.load()) {
    errno = refused;
    return -1;
  }
  DiskName d(name);
  if (!d.name) {
    errno = ERANGE;
    return -1;
  }
  return lsetxattr(path, d.name, value, size, 0);
}

int xattr_remove(const char* path, const char* name) {
  DiskName d(name);
  if (!d.name) {
    errno = ERANGE;
    return -1;
  }
  return lremovexattr(path, d.name);
}
