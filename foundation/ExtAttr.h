// Extended-attribute calls that carry the alternate streams of files. None
// follows a symbolic link; each returns the system call's result (-1 with
// errno on failure). Names are stream names: the platform layer maps them
// into the namespace the system allows and lists only those.
#pragma once

#include <cstddef>
#include <cstdint>

// NUL-separated names; with size 0 the length the list needs.
int64_t list_xattr(const char* path, char* buffer, size_t size);
// The value's length; with no buffer (size 0) only the length.
int64_t get_xattr(const char* path, const char* name, void* buffer, size_t size);
int set_xattr(const char* path, const char* name, const void* bytes, size_t size);
int remove_xattr(const char* path, const char* name);
