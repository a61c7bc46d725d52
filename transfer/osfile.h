// The file layer through which the core reaches the file system: opening by
// open-mode number, reads and writes with retries, positioned I/O, path tests,
// directories, renames that never replace by accident, moves across file
// systems, copies with alternate streams, listings and free space.
//
// Errors stay in the thread's error number (`last_error`); functions that
// answer an error code answer that number. Every function may be called from
// any thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/templates.h"

struct FileId;

// Open modes: which open flags a mode number stands for.
enum OpenMode : int {
  OPEN_READ = 0,           // read-only
  OPEN_READ_WRITE = 1,     // read-write, created when missing
  OPEN_HASH_ONE = 2,       // read-only
  OPEN_HASH = 3,           // read-only
  OPEN_COPY_SOURCE = 4,    // read-only
  OPEN_READ_JOB = 5,       // read-only
  OPEN_WRITE_JOB = 6,      // read-write, created when missing
  OPEN_CREATE_NEW = 7,     // the path is unlinked, then created read-write
  OPEN_READ_WRITE_2 = 8,   // read-write, created when missing
  OPEN_APPEND = 9,         // read-write, created when missing, appending
  OPEN_EXISTING = 10,      // read-write, the file must exist
  OPEN_MODE_COUNT = 11,
};

// FileAttributes: describes a file, and chooses permissions when creating one.
enum FileAttributes : uint32_t {
  FA_READONLY = 0x1,       // readable, not writable
  FA_EXECUTABLE = 0x8,
  FA_DIRECTORY = 0x10,
  FA_DEVICE = 0x40,        // fifo, character or block device, socket
  FA_NORMAL = 0x80,        // readable and writable
  FA_SYMLINK = 0x400,
  FA_WRITEONLY = 0x4000,   // writable, not readable
  FA_SHARED_READ = 0x8000, // readable by others
};

// Takes the group and other bits of the process's file-creation mask; from
// then on the layer removes them from every mode it creates files and folders
// with. The process mask itself is left as it is, so files that other code
// creates stay masked too. Called once at start, before other threads.
void save_umask();
// The bits (of 077) the layer removes from creation modes.
uint32_t saved_umask();

// ---------------------------------------------------------------------------
// Descriptors

// The descriptor, or -1 (error number kept). Mode 7 unlinks the path first.
// New files get 0666 with FA_NORMAL, else 0444 with FA_READONLY, else 0,
// plus 0111 with FA_EXECUTABLE, minus the saved mask.
int open_file(const char* path, int mode, uint32_t attributes);
// As open_file, with permissions 0600 (0711 with FA_EXECUTABLE) plus 0444 with
// FA_SHARED_READ, minus the saved mask; a failure is logged.
int open_file_logged(const char* path, int mode, uint32_t attributes);
// Closes *fd unless it is -1, and sets it to -1.
void close_fd(int* fd);

// Reads once (retrying when interrupted); *done is the count read, 0 at the end.
bool read_fd(int fd, void* buffer, size_t count, size_t* done);
// Writes all bytes (retrying when interrupted); *done is the count written.
bool write_fd(int fd, const void* bytes, size_t count, size_t* done);
// The new position, or -1.
int64_t seek_fd(int fd, int32_t offset, int whence);
// Seeks from the start: 0 or the error number.
int seek_set(int fd, int64_t offset);
// 0 when all `count` bytes were read at `offset`, 2 when fewer, else the error.
int read_at(int fd, void* buffer, size_t count, int64_t offset);
// As read_at, but a short read fills the rest with zeros and answers 0.
int read_at_zero_filled(int fd, void* buffer, size_t count, int64_t offset);
// Writes all bytes at `offset`: 0 or the error number.
int write_at(int fd, const void* bytes, size_t count, int64_t offset);
// Truncates the file at the descriptor's current position.
bool truncate_at_position(int fd);
// 0 or the error number.
int truncate_fd(int fd, int64_t length);
// The size, or -1.
int64_t get_fd_size(int fd);

// ---------------------------------------------------------------------------
// Paths

// lstat succeeds and shows a folder / a regular file (a link is neither).
bool is_directory(const char* path);
bool is_regular_file(const char* path);
// lstat fails with ENOENT or ENOTDIR: the path certainly does not exist.
bool is_missing_path(const char* path);
// access(path, mode) succeeds.
bool file_access(const char* path, int mode);
// lstat into *st: 0 or -1.
int lstat_path(const char* path, struct stat* st);
// The size by lstat, or -1.
int64_t get_path_size(const char* path);
// Status-change / modification time in whole seconds; 0 when lstat fails.
int64_t get_change_time(const char* path);
int64_t get_modification_time(const char* path);
// Sets access and modification time to `seconds` (following a link / of
// the link itself). True on success.
bool set_file_time(const char* path, int64_t seconds);
bool set_link_time(const char* path, int64_t seconds);
// The FileAttributes of the path for this process, or -1 when lstat fails.
int32_t get_file_attributes(const char* path);
// chmod to the permissions open_file would create the file with.
bool set_file_attributes(const char* path, uint32_t attributes);
// The target of a symbolic link; empty with *error set on failure.
qstring read_link(const char* path, int* error = nullptr);
// Whether the path exists with exactly this spelling of its last component.
// False when it is missing (ENOENT, ENOTDIR); true when it cannot be examined.
bool path_has_exact_case(const char* path);
// The real path of `path` (its last component not followed); the path
// unchanged when it cannot be had. Names are the bytes on disk.
qstring get_real_path(const char* path);
// The path of a file found by its identity; empty (ENOENT): the system offers
// no such look-up.
qstring path_from_file_id(const FileId& id);

// ---------------------------------------------------------------------------
// Creating, removing, moving

// mkdir with (mode & 0777) minus the saved mask: 0 on success (also when the
// folder exists and `existing_ok`), else -1. A new name directly inside a
// folder where volumes are mounted ("/mnt", "/media", "/media/<user>",
// "/run/media/<user>") is refused with ENOENT, so that a missing volume's
// folder is never recreated on the system disk.
int create_directory_ex(const char* path, uint32_t mode, bool existing_ok);
// create_directory_ex with 0777, existing is success.
bool create_directory(const char* path);
// Whether `real_parent` is a folder in which volumes are mounted.
bool is_mount_container(const char* real_parent);
bool remove_directory(const char* path);
bool delete_file(const char* path);
void unlink_path(const char* path);
// Removes a tree depth-first without following links; single failures are
// skipped. True when the walk itself succeeded.
bool delete_tree(const char* path);
// Renames unless the target exists: 0, -1 (error number kept), or 17 (EEXIST)
// when a different file is at the target. Only a rename that changes nothing
// but the letter case of one file may land on "the same" name.
int rename_raw(const char* from, const char* to);
bool rename_file(const char* from, const char* to);
// Moves a regular file, replacing the target; across file systems it copies
// and then unlinks the source. A folder is not moved (false).
bool move_file(const char* from, const char* to);
// Copies a regular file's data and its alternate streams to a new file with
// the source's permission bits. A folder is not copied (false).
bool copy_file(const char* from, const char* to);

// ---------------------------------------------------------------------------
// Below a folder root: nothing under `root` is followed if it is a link, so
// data that a peer names can never be written outside the folder. Relative
// paths must not hold empty, "." or ".." components or names over 255 bytes
// (EINVAL); a link on the way fails with ELOOP (or ENOTDIR).

// A descriptor of the folder `rel` below `root` ("" is the root itself);
// `create` makes missing folders. -1 with the error number kept.
int open_folder_below_root(const char* root, const char* rel, bool create);
// A descriptor of the folder that holds `rel`, and rel's last component in *name.
int open_parent_below_root(const char* root, const char* rel, bool create, qstring* name);
// Opens the file `rel` below `root` with an open mode and attributes as
// open_file does, never following a link, also not at the last component.
int open_file_below_root(const char* root, const char* rel, int mode, uint32_t attributes,
                         bool create_parents);

// ---------------------------------------------------------------------------
// Folders

// True when the folder holds no entry whose name does not begin with ".".
bool is_directory_empty(const char* path, int* error = nullptr);
// Appends the names in `path` (never "." and ".."; names beginning with "."
// only with `include_hidden`). 0, or the error number. Names are the bytes on
// disk, so each can be opened again as listed.
int list_directory(std::vector<qstring>& out, const char* path, bool include_hidden);
// The entries matching a "*" and "?" pattern, hidden ones included, in the
// reverse of the listing order.
void get_directory_entries(std::vector<qstring>& out, const char* dir, const char* pattern);

// ---------------------------------------------------------------------------
// Space

// Bytes available to unprivileged users on the path's volume, or -1.
int64_t get_free_disk_space(const char* path);
// As above for the deepest leading part of `path` that exists.
int64_t get_free_disk_space_for_path(const char* path);

// The thread's error number.
int last_error();
