// Maps stream names to user-namespace extended attributes and back, so that
// a name from outside never reaches a system, security or trusted attribute.
#include "transfer/StreamAttributes.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/strfmt.h"
#include "platform/FileSystem.h"

namespace {

const char kUserPrefix[] = "user.";
const size_t kUserPrefixLength = sizeof kUserPrefix - 1;
const size_t kMaxAttributeName = 255;

}  // namespace

bool stream_name_is_valid(const char* name) {
  if (!name || !*name) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  if (strchr(name, '/')) return false;
  return stream_attribute_name(name).size() > 0;
}

qstring stream_attribute_name(const char* name) {
  if (!name || !*name || strchr(name, '/')) return qstring();
  qstring attr = strncmp(name, kUserPrefix, kUserPrefixLength) == 0
                     ? qstring(name)
                     : qstring(string_fmt("%s%s", kUserPrefix, name));
  if (attr.size() <= kUserPrefixLength || attr.size() > kMaxAttributeName) return qstring();
  return attr;
}

int stream_list(const char* host, std::vector<qstring>& names) {
  size_t size = 1024;
  for (;;) {
    char* buf = static_cast<char*>(malloc(size));
    if (!buf) return ENOMEM;
    int64_t n = fs_list_xattr(host, buf, size);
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
      const char* attr = buf + i;
      size_t len = strnlen(attr, static_cast<size_t>(n - i));
      if (len > kUserPrefixLength && strncmp(attr, kUserPrefix, kUserPrefixLength) == 0)
        names.emplace_back(attr + kUserPrefixLength, len - kUserPrefixLength);
      i += static_cast<int64_t>(len) + 1;
    }
    free(buf);
    return 0;
  }
}

int64_t stream_size(const char* host, const char* name) {
  return stream_read(host, name, nullptr, 0);
}

int64_t stream_read(const char* host, const char* name, void* buffer, size_t size) {
  qstring attr = stream_attribute_name(name);
  if (attr.empty()) {
    errno = EINVAL;
    return -1;
  }
  return fs_get_xattr(host, attr.c_str(), buffer, size);
}

int stream_write(const char* host, const char* name, const void* bytes, size_t size) {
  qstring attr = stream_attribute_name(name);
  if (attr.empty()) return EINVAL;
  return fs_set_xattr(host, attr.c_str(), bytes, size) == 0 ? 0 : errno;
}

int stream_remove(const char* host, const char* name) {
  qstring attr = stream_attribute_name(name);
  if (attr.empty()) return EINVAL;
  return fs_remove_xattr(host, attr.c_str()) == 0 ? 0 : errno;
}
