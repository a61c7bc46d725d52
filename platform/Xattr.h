// Extended attributes on Linux, carrying the alternate streams of files. Only
// the "user." namespace is open to ordinary users, so stream name N is stored
// as the attribute "user." N (a name that already begins with "user." is used
// as it is) and listing shows only "user." attributes, without the prefix.
// No call follows a symbolic link. Results and errno are those of the l*xattr
// system calls.
#pragma once

#include <sys/types.h>

#include <cstddef>

// The attribute name on disk for a stream name.
const char* xattr_disk_name(const char* stream_name, char* buffer, size_t size);

// NUL-separated stream names; with size 0 the length the list needs.
ssize_t xattr_list(const char* path, char* buffer, size_t size);
// The value's length; with size 0 only the length.
ssize_t xattr_get(const char* path, const char* name, void* buffer, size_t size);
int xattr_set(const char* path, const char* name, const void* value, size_t size);
int xattr_remove(const char* path, const char* name);

// Tests: with a non-zero error every xattr_set whose value is at least
// `min_size` bytes fails with that errno, as a file system that refuses the
// value would; 0 restores the real calls.
void xattr_refuse_sets_for_test(int error, size_t min_size);
