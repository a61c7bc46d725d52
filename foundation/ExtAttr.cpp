// Extended-attribute calls, through the platform layer.
#include "foundation/ExtAttr.h"

#include "platform/Xattr.h"

// Each of the four calls passes its arguments unchanged to the matching platform-layer function
// and returns that result as it stands; nothing here sets or reads errno.
int64_t list_xattr(const char* path, char* buffer, size_t size) { return xattr_list(path, buffer, size); }

int64_t get_xattr(const char* path, const char* name, void* buffer, size_t size) {
  return xattr_get(path, name, buffer, size);
}

int set_xattr(const char* path, const char* name, const void* bytes, size_t size) {
  return xattr_set(path, name, bytes, size);
}

int remove_xattr(const char* path, const char* name) { return xattr_remove(path, name); }
