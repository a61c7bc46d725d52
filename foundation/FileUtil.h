// The plain file layer through which the whole core reaches the file system:
// opening by open-mode number, exact and positioned reads and writes, sizes,
// path tests, creating, removing, renaming, moving and copying, listings,
// times and free space. What depends on the sync folders (copying alternate
// streams through handles, opening below a folder root, the mount guard)
// sits on top of it in transfer/osfile.h.
//
// Errors stay in the thread's error number (`last_error`); functions that
// answer an error code answer that number. Every function may be called from
// any thread.
#pragma once

#include <errno.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/templates.h"

// Open modes: which open flags a mode number stands for.
enum OpenMode : int {
  OPEN_READ = 0,          // read-only
  OPEN_READ_WRITE = 1,    // read-write, created when missing
  OPEN_HASH_ONE = 2,      // read-only
  OPEN_HASH = 3,          // read-only
  OPEN_COPY_SOURCE = 4,   // read-only
  OPEN_READ_JOB = 5,      // read-only
  OPEN_WRITE_JOB = 6,     // read-write, created when missing
  OPEN_CREATE_NEW = 7,    // the path is unlinked, then created read-write
  OPEN_READ_WRITE_2 = 8,  // read-write, created when missing
  OPEN_APPEND = 9,        // read-write, created when missing, appending
  OPEN_EXISTING = 10,     // read-write, the file must exist
  OPEN_MODE_COUNT = 11,
};

// FileAttributes: describes a file, and chooses permissions when creating one.
enum FileAttributes : uint32_t {
  FA_READONLY = 0x1,  // readable, not writable
  FA_EXECUTABLE = 0x8,
  FA_DIRECTORY = 0x10,
  FA_DEVICE = 0x40,  // fifo, character or block device, socket
  FA_NORMAL = 0x80,  // readable and writable
  FA_SYMLINK = 0x400,
  FA_WRITEONLY = 0x4000,    // writable, not readable
  FA_SHARED_READ = 0x8000,  // readable by others
};

// Takes the group and other bits of the process's file-creation mask; from
// then on the layer removes them from every mode it creates files and folders
// with. The process mask itself is left as it is, so files that other code
// creates stay masked too. Called once at start, before other threads.
void save_umask();
// The bits (of 077) the layer removes from creation modes.
uint32_t saved_umask();

// The open flags of a mode number (without O_CLOEXEC), or -1 for a number
// outside 0 to 10, which is reported.
int open_mode_flags(int mode);
// The permissions open_file gives a new file with these attributes, before
// the saved mask: 0666 with FA_NORMAL, else 0444 with FA_READONLY, else 0,
// plus 0111 with FA_EXECUTABLE.
uint32_t attribute_permissions(uint32_t attributes);

// ---------------------------------------------------------------------------
// Descriptors

// The descriptor, or -1 (error number kept). Mode 7 unlinks the path first.
// New files get attribute_permissions(attributes) minus the saved mask.
int open_file(const char* path, int mode, uint32_t attributes);
// As open_file, with permissions 0600 (0711 with FA_EXECUTABLE) plus 0444 with
// FA_SHARED_READ, minus the saved mask; a failure is logged.
int open_file_logged(const char* path, int mode, uint32_t attributes);
// Closes *fd unless it is -1, and sets it to -1.
void close_fd(int* fd);

// Reads once (retrying when interrupted); *done is the count read, 0 at the end.
bool read_fd(int fd, void* buffer, size_t count, size_t* done);
// Writes all bytes (retrying when interrupted); *done is the count written.
// A write that makes no progress fails with ENOSPC.
bool write_fd(int fd, const void* bytes, size_t count, size_t* done);
// The new position, or -1.
int64_t seek_fd(int fd, int32_t offset, int whence);
// Seeks from the start: 0 or the error number.
int seek_set(int fd, int64_t offset);
// 0 when all `count` bytes were read at `offset`, 2 when fewer, else the error.
int read_at(int fd, void* buffer, size_t count, int64_t offset);
// As read_at, but a short read fills the rest with zeros and answers 0.
int read_at_zero_filled(int fd, void* buffer, size_t count, int64_t offset);
// Reading and writing at an offset leave the file position where it was.
// Writes all bytes at `offset`: 0 or the error number.
int write_at(int fd, const void* bytes, size_t count, int64_t offset);
// Bytes of one part of a gathered write.
struct ByteSpan {
  const void* bytes;
  size_t count;
};
// Writes the `count` parts one after the other from `offset`, in as few
// system calls as the system allows: 0 or the error number.
int write_at_gathered(int fd, const ByteSpan* parts, size_t count, int64_t offset);
// Reads exactly n bytes from the current position: 0, 2 when the file ended
// first, else the error number.
int read_exact(int fd, void* buffer, size_t n);
// Writes all n bytes through write_fd: 0 or the error number. A null buffer
// with n > 0 is reported (EINVAL).
int write_exact(int fd, const void* bytes, size_t n);
// Flushes the file's data and metadata to the disk: 0 or the error number.
int sync_fd(int fd);
// Flushes a folder's entries (new and renamed names in it) to the disk: 0 or
// the error number.
int sync_directory(const char* path);
// For tests: the call sync_fd and sync_directory flush a descriptor with
// (null: the system's fsync).
using FsyncCall = int (*)(int fd);
void set_fsync_call_for_test(FsyncCall call);
// Truncates the file at the descriptor's current position.
bool truncate_at_position(int fd);
// 0 or the error number.
int truncate_fd(int fd, int64_t length);
// The size, or -1.
int64_t get_fd_size(int fd);

// The size of a file (the path followed if it is a link); false (size -1)
// when it cannot be read.
bool get_file_size(const char* path, int64_t* size);
bool get_file_size(int fd, int64_t* size);

// A file's identity for change checks: its modification time in seconds
// (the second word is 0).
struct FileIdentity {
  int64_t mtime = 0;
  int64_t reserved = 0;
};
// The two middle arguments must be null (anything else is reported).
bool get_file_info(int fd, const void* must_be_null1, const void* must_be_null2, FileIdentity* identity);

// Creates or replaces the file and writes all bytes; true on success. The
// file is created with permissions 0600 (save_file_attr: 0644, readable by
// other users) minus the umask; an existing file keeps its permissions.
bool save_file(const char* path, const void* bytes, size_t length);
bool save_file_attr(const char* path, const void* bytes, size_t length);

// The core's own files (its log, debug options, language files and report,
// state files) are opened only as what they should be: never through a
// symbolic link under their name, and only when they are regular files, since
// a pipe or a device there would hold the caller or feed it without end.
// Such a path is refused with this error number.
constexpr int kNotRegularFile = EINVAL;
// open() with these flags that refuses a link or anything but a regular file
// (kNotRegularFile); O_TRUNC applies only once the file is known to be
// regular, and the descriptor blocks unless O_NONBLOCK was asked for. New
// files get `permissions` minus the saved mask. The descriptor, or -1.
int open_regular_file(const char* path, int flags, uint32_t permissions);
// save_file through open_regular_file.
bool save_regular_file(const char* path, const void* bytes, size_t length);
// "not a regular file (a link, a pipe or a device)" for kNotRegularFile, else
// the system's text of the error number.
const char* regular_file_error_text(int err);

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
// The same for a path the caller has just found with lstat: only the
// spelling is looked at (a second lstat would learn nothing).
bool found_path_has_exact_case(const char* path);
// The same when the folder that holds the path has just been looked up too
// (`folder_status`, as stat answers for it): its case question costs no stat.
bool found_path_has_exact_case(const char* path, const struct stat& folder_status);
// The real path of `path` (its last component not followed); the path
// unchanged when it cannot be had. Names are the bytes on disk.
qstring get_real_path(const char* path);

// ---------------------------------------------------------------------------
// Creating, removing, renaming, moving, copying

// Creates every missing directory on the way to the path's last component
// (mode 0777 minus the umask); a path ending in "/" creates the last
// component too. An existing directory counts as success. False at the first
// failure, with errno set.
bool create_directories(const char* path);
// Creates base + "/" + name, creating missing parents of base first. 0, or the
// error number (EEXIST when that name exists).
int create_subdirectory(const char* name, const char* base);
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
// (copy_file) and then unlinks the source. A folder is not moved (false).
bool move_file(const char* from, const char* to);
// Copies a regular file's data to a new file with the source's permission
// bits, then its alternate streams through the stream copier. A folder is not
// copied (false). Streams do not change the answer.
bool copy_file(const char* from, const char* to);
// Copies the alternate streams of `from` to `to`. The layer that knows the
// streams (transfer/osfile.h) installs it; until then copies carry the data
// and permission bits only.
using StreamCopier = void (*)(const char* from, const char* to);
void set_stream_copier(StreamCopier copier);
StreamCopier stream_copier();

// ---------------------------------------------------------------------------
// Folders

// True when the folder holds no entry whose name does not begin with ".".
bool is_directory_empty(const char* path, int* error = nullptr);
// Appends the names in `path` (never "." and ".."; names beginning with "."
// only with `include_hidden`). 0, or the error number. Names are the bytes on
// disk, so each can be opened again as listed.
int list_directory(std::vector<qstring>& out, const char* path, bool include_hidden);
// A name's kind as the listing tells it; some file systems do not tell.
enum class ListedKind : uint8_t { kUnknown, kFolder, kOther };
// The same, with each name's kind in `kinds` (in step with `out`): a folder
// is told from a file or a link without a look-up of its own.
int list_directory(std::vector<qstring>& out, std::vector<ListedKind>& kinds, const char* path, bool include_hidden);
// The entries matching a "*" and "?" pattern, hidden ones included, in the
// reverse of the listing order.
void get_directory_entries(std::vector<qstring>& out, const char* dir, const char* pattern);

// ---------------------------------------------------------------------------
// Space

// Bytes available to unprivileged users on the path's volume, or -1.
int64_t get_free_disk_space(const char* path);
// As above for the deepest leading part of `path` that exists.
int64_t get_free_disk_space_for_path(const char* path);
// The volume of the deepest leading part of `path` that exists, read once:
// its size and the bytes available to unprivileged users (-1 each when it
// cannot be read).
struct VolumeSpace {
  int64_t size = -1;
  int64_t available = -1;
};
VolumeSpace get_volume_space_for_path(const char* path);

// The thread's error number.
int last_error();
