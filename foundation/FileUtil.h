// Whole-file writes, exact descriptor reads and writes, file size and
// identity, and directory creation: the small file routines that sit below
// the file layer proper.
#pragma once

#include <cstddef>
#include <cstdint>

// Creates or replaces the file and writes all bytes; true on success. The
// file is created with permissions 0600 (save_file_attr: 0644, readable by
// other users) minus the umask; an existing file keeps its permissions.
bool save_file(const char* path, const void* bytes, size_t length);
bool save_file_attr(const char* path, const void* bytes, size_t length);

// Reads exactly n bytes: 0, 2 when the file ended first, else the error number.
int read_exact(int fd, void* buffer, size_t n);
// Writes all n bytes, looping over partial writes: 0 or the error number. A
// null buffer with n > 0 is reported (EINVAL).
int write_exact(int fd, const void* bytes, size_t n);

// The size of a file; false (size -1) when it cannot be read.
bool get_file_size(const char* path, int64_t* size);
bool get_file_size(int fd, int64_t* size);

// A file's identity for change checks: its modification time in seconds
// (the second word is 0).
struct FileIdentity {
  int64_t mtime = 0;
  int64_t reserved = 0;
};
// The two middle arguments must be null (anything else is reported).
bool get_file_info(int fd, const void* must_be_null1, const void* must_be_null2,
                   FileIdentity* identity);

// Creates every missing directory on the way to the path's last component
// (mode 0777 minus the umask); a path ending in "/" creates the last
// component too. An existing directory counts as success. False at the first
// failure, with errno set.
bool create_directories(const char* path);
// Creates base + "/" + name, creating missing parents of base first. 0, or the
// error number (EEXIST when that name exists).
int create_subdirectory(const char* name, const char* base);
