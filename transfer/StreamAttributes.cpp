// Alternate streams over the extended-attribute calls, which keep every
// stream in the user namespace; names are checked here first so that an
// empty, ".", ".." or "/"-holding name from a peer never reaches them.
#include "transfer/StreamAttributes.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/ExtAttr.h"

namespace {

const char kUserPrefix[] = "user.";
const size_t kUserPrefixLength = sizeof kUserPrefix - 1;
const size_t kMaxAttributeName = 255;

}  // namespace

bool stream_name_is_valid(const char* name) {
  if (!name || !*name) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  if (strchr(name, '/')) return false;
  size_t n = strlen(name);
  bool prefixed = strncmp(name, kUserPrefix, kUserPrefixLength) == 0;
  size_t stored = prefixed ? n : kUserPrefixLength + n;
  return stored > kUserPrefixLength && stored <= kMaxAttributeName;
}

int stream_list(const char* host, std::vector<qstring>& names) {
  size_t size = 1024;
  for (;;) {
    char* buf = static_cast<char*>(malloc(size));
    if (!buf) return ENOMEM;
    int64_t n = list_xattr(host, buf, size);
    if (n < 0) {
      int e = errno;
      free(buf);
      if (e == ERANGE) {
        size += 1024;
        continue;
      }
      return e;
    }
    for (int64_t i = 0; i < n;) {
      const char* name = buf + i;
      size_t len = strnlen(name, static_cast<size_t>(n - i));
      if (len > 0) names.emplace_back(name, len);
      i += static_cast<int64_t>(len) + 1;
    }
    free(buf);
    return 0;
  }
}

int64_t stream_size(const char* host, const char* name) { return stream_read(host, name, nullptr, 0); }

int64_t stream_read(const char* host, const char* name, void* buffer, size_t size) {
  if (!stream_name_is_valid(name)) {
    errno = EINVAL;
    return -1;
  }
  return get_xattr(host, name, buffer, size);
}

int stream_write(const char* host, const char* name, const void* bytes, size_t size) {
  if (!stream_name_is_valid(name)) return EINVAL;
  return set_xattr(host, name, bytes, size) == 0 ? 0 : errno;
}

int stream_remove(const char* host, const char* name) {
  if (!stream_name_is_valid(name)) return EINVAL;
  return remove_xattr(host, name) == 0 ? 0 : errno;
}
