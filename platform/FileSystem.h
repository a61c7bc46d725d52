// File-system calls that only this operating system offers in this form:
// rename without replacing, the path behind an open descriptor, dropping
// cached pages, and whether a folder compares names without letter case.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

// Renames `from` to `to` unless `to` exists: 0, or the error number (EEXIST
// when the target is there). Atomic where the file system supports it.
int fs_rename_noreplace(const char* from, const char* to);
// The same relative to two open folders (either may be AT_FDCWD).
int fs_rename_noreplace_at(int from_dir, const char* from, int to_dir, const char* to);
// Swaps the two names in one step: afterwards `a` names what `b` named and
// the other way round; both must exist. 0, or the error number; ENOTSUP when
// the file system cannot swap (the caller then renames in two steps).
int fs_rename_exchange_at(int a_dir, const char* a, int b_dir, const char* b);

// Copies `length` bytes from the start of `from` to the start of `to` (both
// open descriptors; `to` writable), sharing the blocks where the file system
// can clone them. 0, or the error number.
int fs_copy_data(int from, int to, uint64_t length);

// The path the system holds for an open descriptor. False with errno set.
bool fs_fd_path(int fd, std::string* out);
// The real path of `path`, whose last component is not followed: false with
// errno set when it cannot be opened or its path cannot be read.
bool fs_real_path(const char* path, std::string* out);

// Asks the system to drop the cached pages of a byte range of an open file
// (length 0: up to the end) once they are written back.
void fs_drop_cache(int fd, int64_t offset, int64_t length);

// Whether names in the folder `dir` are looked up without regard to letter
// case (a case-insensitive file system, or a case-folding folder).
bool fs_folder_folds_case(const char* dir);
// The same for a folder the caller has just looked up (`status` is what stat
// answered for `dir`): the kept answer is found without a stat of its own.
bool fs_folder_folds_case(const char* dir, const struct stat& status);

// Finding a file by its device and inode: this system offers no such look-up,
// so the answer is always false with ENOENT (callers treat the file as not
// found; renames are paired by the watcher instead).
bool fs_path_from_file_id(uint64_t device, uint64_t inode, std::string* out);

// The total size in bytes of the file system that holds `path` (blocks times
// fragment size); 0 on any error.
uint64_t GetFileSystemSize(const char* path);
