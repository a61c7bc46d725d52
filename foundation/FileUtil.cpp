// The plain file layer over the POSIX descriptor and path calls. Calls
// particular to this operating system (rename without replacing, descriptor
// paths, case folding) come from platform/FileSystem.
#include "foundation/FileUtil.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "foundation/Wildcard.h"
#include "foundation/qvlog.h"
#include "platform/FileSystem.h"
#include "platform/Unicode.h"

namespace {

// Read once before main, while the process has one thread: umask can only be
// read by setting it.
uint32_t read_process_umask() {
  // The temporary 022 is replaced by the old mask on the next line; only the returned old value
  // matters.
  mode_t old = umask(022);
  umask(old);
  return static_cast<uint32_t>(old);
}

// Only the group and other bits (& 077) are kept. They are cleared from the permissions passed to
// open and chmod here, and save_umask refreshes the value.
std::atomic<uint32_t> g_saved_mask{read_process_umask() & 077};

// Null until set_stream_copier is called; copy_file then copies only the file's bytes.
std::atomic<StreamCopier> g_stream_copier{nullptr};

// Null means sync_fd calls fsync; set_fsync_call_for_test replaces it.
std::atomic<FsyncCall> g_fsync_call{nullptr};

// Indexed by the open mode number, and open_with adds O_CLOEXEC to each. Mode 7 truncates, 9
// appends and 10 never creates; several modes share one flag set.
const int kOpenFlags[OPEN_MODE_COUNT] = {
    O_RDONLY,                     // 0
    O_RDWR | O_CREAT,             // 1
    O_RDONLY,                     // 2
    O_RDONLY,                     // 3
    O_RDONLY,                     // 4
    O_RDONLY,                     // 5
    O_RDWR | O_CREAT,             // 6
    O_RDWR | O_CREAT | O_TRUNC,   // 7
    O_RDWR | O_CREAT,             // 8
    O_RDWR | O_CREAT | O_APPEND,  // 9
    O_RDWR,                       // 10
};

// An out-of-range mode gives -1 with EINVAL. For OPEN_CREATE_NEW whatever stood under the name is
// unlinked first, ignoring failure, so the open makes a new file.
int open_with(const char* path, int mode, uint32_t perm) {
  int flags = open_mode_flags(mode);
  if (flags < 0) {
    errno = EINVAL;
    return -1;
  }
  flags |= O_CLOEXEC;
  if (mode == OPEN_CREATE_NEW) {
    unlink(path);
    // The file is made afresh: a link that appears under the name meanwhile
    // is not followed.
    flags |= O_NOFOLLOW;
  }
  int fd;
  do {
    // Retried while a signal interrupts it. The saved mask bits are removed from perm: 0666 with a
    // mask of 022 becomes 0644.
    fd = open(path, flags, perm & ~g_saved_mask.load());
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Whole seconds only; the nanoseconds of the timestamp are dropped.
int64_t stat_seconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec); }

// Sets the access and modification times to the same whole second. Flags 0 follow a link;
// AT_SYMLINK_NOFOLLOW changes the link itself.
bool set_times(const char* path, int64_t seconds, int flags) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(seconds);
  ts[0].tv_nsec = 0;
  ts[1] = ts[0];
  return utimensat(AT_FDCWD, path, ts, flags) == 0;
}

// Reads from the current position until `count` bytes or the end: 0 or the
// error number, with the count read in *total. One read may return less than
// asked before the end, so it reads on.
int read_loop(int fd, char* p, size_t count, size_t* total) {
  *total = 0;
  // read_fd retries EINTR. On a read error errno is returned, and *total keeps what was read
  // before it.
  while (*total < count) {
    size_t n = 0;
    if (!read_fd(fd, p + *total, count - *total, &n)) return errno;
    // End of file: *total stays below count, and the caller decides whether that is an error.
    if (n == 0) break;
    *total += n;
  }
  return 0;
}

// The same from `offset`, leaving the file position where it was: one system
// call for each read instead of a seek and a read.
int read_up_to(int fd, char* p, size_t count, int64_t offset, size_t* total) {
  *total = 0;
  while (*total < count) {
    // The offset advances by what has been read so far, so each pread continues where the previous
    // one stopped.
    ssize_t n = pread(fd, p + *total, count - *total, static_cast<off_t>(offset + static_cast<int64_t>(*total)));
    if (n < 0) {
      // An interrupted pread is repeated at the same offset.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    *total += static_cast<size_t>(n);
  }
  return 0;
}

// nftw is called with FTW_DEPTH, so a folder's entries come before the folder itself (FTW_DP).
// rmdir therefore finds the folder already emptied.
int delete_tree_entry(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP)
    rmdir(path);
  else
    unlink(path);
  return 0;  // single failures do not stop the walk
}

}  // namespace

// Re-reads the process mask, for use after the umask has been changed since start-up.
void save_umask() { g_saved_mask.store(read_process_umask() & 077); }

uint32_t saved_umask() { return g_saved_mask.load(); }

// An out-of-range mode asserts and gives -1, which open_with turns into EINVAL.
int open_mode_flags(int mode) {
  if (mode >= 0 && mode < OPEN_MODE_COUNT) return kOpenFlags[mode];
  qv_assert(mode >= 0 && mode < OPEN_MODE_COUNT);
  return -1;
}

// FA_NORMAL wins over FA_READONLY: 0666, else 0444, else 0, and FA_EXECUTABLE adds 0111 either
// way. FA_READONLY|FA_EXECUTABLE gives 0555; FA_EXECUTABLE alone gives 0111.
uint32_t attribute_permissions(uint32_t attributes) {
  uint32_t perm = 0;
  if (attributes & FA_NORMAL)
    perm = 0666;
  else if (attributes & FA_READONLY)
    perm = 0444;
  if (attributes & FA_EXECUTABLE) perm |= 0111;
  return perm;
}

// ---------------------------------------------------------------------------
// Descriptors

int open_file(const char* path, int mode, uint32_t attributes) {
  // With attributes 0 the permission is 0, so a file this creates gets no permission bits.
  return open_with(path, mode, attribute_permissions(attributes));
}

// Unlike open_file, permissions start owner-only: 0600, or 0711 with FA_EXECUTABLE, plus 0444 with
// FA_SHARED_READ. errno is saved around the logging, so the caller still sees the open's error.
int open_file_logged(const char* path, int mode, uint32_t attributes) {
  uint32_t perm = (attributes & FA_EXECUTABLE) ? 0711 : 0600;
  if (attributes & FA_SHARED_READ) perm |= 0444;
  int fd = open_with(path, mode, perm);
  if (fd < 0) {
    int e = errno;
    int flags = open_mode_flags(mode);
    log_error("Can't open file %s with mode %d permissions %o - %d %S", path, flags, perm & ~g_saved_mask.load(), e,
              strerror(e));
    errno = e;
  }
  return fd;
}

// -1 marks a closed descriptor, so a second call does nothing; the result of close is not checked.
void close_fd(int* fd) {
  if (*fd == -1) return;
  close(*fd);
  *fd = -1;
}

// A single read, repeated only on EINTR. Success with *done 0 means end of file, and *done may be
// less than count. A null done asserts and fails.
bool read_fd(int fd, void* buffer, size_t count, size_t* done) {
  if (!done) {
    qv_assert(done);
    return false;
  }
  *done = 0;
  ssize_t n;
  do {
    n = read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  *done = static_cast<size_t>(n);
  return true;
}

// Loops until every byte is written. On failure *done tells how many bytes went out before it.
bool write_fd(int fd, const void* bytes, size_t count, size_t* done) {
  if (!done) {
    qv_assert(done);
    return false;
  }
  *done = 0;
  const char* p = static_cast<const char*>(bytes);
  while (*done < count) {
    ssize_t n = write(fd, p + *done, count - *done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {  // nothing more can be written (a full device reports ENOSPC next)
      errno = ENOSPC;
      return false;
    }
    *done += static_cast<size_t>(n);
  }
  return true;
}

// offset is only 32 bits here. seek_set takes a 64-bit offset and answers 0 or errno instead of
// the position.
int64_t seek_fd(int fd, int32_t offset, int whence) {
  off_t r = lseek(fd, offset, whence);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

int seek_set(int fd, int64_t offset) { return lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0; }

// Answers 2, not an errno, when the end of the file comes before count bytes. load_file_from turns
// that 2 into EIO.
int read_at(int fd, void* buffer, size_t count, int64_t offset) {
  size_t total = 0;
  int e = read_up_to(fd, static_cast<char*>(buffer), count, offset, &total);
  if (e) return e;
  return total < count ? 2 : 0;
}

// A short read is no error; bytes past the end come back as zeros. Asking 100 bytes 40 before the
// end gives 40 file bytes and 60 zeros.
int read_at_zero_filled(int fd, void* buffer, size_t count, int64_t offset) {
  char* p = static_cast<char*>(buffer);
  size_t total = 0;
  int e = read_up_to(fd, p, count, offset, &total);
  if (e) return e;
  if (total < count) memset(p + total, 0, count - total);
  return 0;
}

// pwrite leaves the file position alone. A write of 0 bytes ends the loop with EIO rather than
// repeating it forever.
int write_at(int fd, const void* bytes, size_t count, int64_t offset) {
  const char* p = static_cast<const char*>(bytes);
  size_t done = 0;
  while (done < count) {
    ssize_t n = pwrite(fd, p + done, count - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int write_at_gathered(int fd, const ByteSpan* parts, size_t count, int64_t offset) {
  // A short write goes on with the parts it did not finish.
  std::vector<struct iovec> left(count);
  // The spans are copied into iovecs so that partly written parts can be advanced without touching
  // the caller's array.
  for (size_t i = 0; i < count; i++) left[i] = {const_cast<void*>(parts[i].bytes), parts[i].count};
  size_t first = 0;
  while (first < left.size()) {
    if (left[first].iov_len == 0) {
      first++;
      continue;
    }
    // At most IOV_MAX parts go in one pwritev; the rest follow in later rounds. Empty parts were
    // skipped above.
    const int n_parts = static_cast<int>(std::min<size_t>(left.size() - first, IOV_MAX));
    ssize_t n = pwritev(fd, left.data() + first, n_parts, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    offset += n;
    // Spreads the n written bytes over the parts from `first` on. With parts of 10 and 20 bytes
    // and n = 15, the first part is used up and the second continues 5 bytes in with 15 left.
    for (size_t k = static_cast<size_t>(n); k > 0;) {
      const size_t take = std::min(k, left[first].iov_len);
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + take;
      left[first].iov_len -= take;
      k -= take;
      if (left[first].iov_len == 0) first++;
    }
  }
  return 0;
}

// Retried on EINTR. Answers 0 or the error number, and EIO when the failing call left errno 0.
int sync_fd(int fd) {
  FsyncCall call = g_fsync_call.load();
  int r;
  do {
    r = call ? call(fd) : fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : (errno ? errno : EIO);
}

// Syncing the folder itself flushes its entries, such as a new or renamed name. O_DIRECTORY makes
// a path that is not a folder fail to open.
int sync_directory(const char* path) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int e = sync_fd(fd);
  close(fd);
  return e;
}

void set_fsync_call_for_test(FsyncCall call) { g_fsync_call.store(call); }

// Cuts the file at the current position, dropping everything after it.
bool truncate_at_position(int fd) {
  off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return false;
  return ftruncate(fd, pos) == 0;
}

int truncate_fd(int fd, int64_t length) { return ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : errno; }

// The size from fstat, or -1 when fstat fails.
int64_t get_fd_size(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// ---------------------------------------------------------------------------
// Paths

bool is_directory(const char* path) {
  struct stat st;
  // lstat: a symbolic link to a folder does not count as a folder here.
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const char* path) {
  struct stat st;
  // lstat: a link to a regular file does not count as one.
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// True only when the name surely does not exist (ENOENT, or ENOTDIR from a non-folder in the
// path). Other errors, such as EACCES, count as present.
bool is_missing_path(const char* path) {
  struct stat st;
  if (lstat(path, &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

// access checks with the real user and group IDs, not the effective ones, and follows links.
bool file_access(const char* path, int mode) { return access(path, mode) == 0; }

int lstat_path(const char* path, struct stat* st) { return lstat(path, st); }

// A failing lstat returns its -1, so a negative size means none. For a link this is the link's own
// size.
int64_t get_path_size(const char* path) {
  struct stat st;
  int r = lstat(path, &st);
  return r == 0 ? static_cast<int64_t>(st.st_size) : r;
}

// 0 when lstat fails; otherwise a link's own time, in whole seconds.
int64_t get_change_time(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 ? stat_seconds(st.st_ctim) : 0;
}

int64_t get_modification_time(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 ? stat_seconds(st.st_mtim) : 0;
}

bool set_file_time(const char* path, int64_t seconds) { return set_times(path, seconds, 0); }

bool set_link_time(const char* path, int64_t seconds) { return set_times(path, seconds, AT_SYMLINK_NOFOLLOW); }

// -1 when lstat fails. Root (ID 0) counts as both owner and group member. Only the effective group
// ID is compared, not supplementary groups.
int32_t get_file_attributes(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  uint32_t a = 0;
  if (S_ISDIR(st.st_mode)) a |= FA_DIRECTORY;
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode)) a |= FA_DEVICE;
  if (S_ISLNK(st.st_mode)) a |= FA_SYMLINK;
  uid_t uid = geteuid();
  gid_t gid = getegid();
  bool owner = uid == 0 || uid == st.st_uid;
  bool group = gid == 0 || gid == st.st_gid;
  mode_t m = st.st_mode;
  // A right counts when others have it, or when the owner has it and we own the file, or when the
  // group has it and the group is ours. Mode 0604 with a foreign owner and group gives FA_READONLY
  // and FA_SHARED_READ.
  bool readable = (m & S_IROTH) || (owner && (m & S_IRUSR)) || (group && (m & S_IRGRP));
  bool writable = (m & S_IWOTH) || (owner && (m & S_IWUSR)) || (group && (m & S_IWGRP));
  bool exec = (m & S_IXOTH) || (owner && (m & S_IXUSR)) || (group && (m & S_IXGRP));
  if (readable && writable)
    a |= FA_NORMAL;
  else if (readable)
    a |= FA_READONLY;
  else if (writable)
    a |= FA_WRITEONLY;
  if (exec) a |= FA_EXECUTABLE;
  if (m & S_IROTH) a |= FA_SHARED_READ;
  return static_cast<int32_t>(a);
}

// Attributes with neither FA_NORMAL, FA_READONLY nor FA_EXECUTABLE map to permission 0. They are
// logged, asserted and refused with EINVAL. chmod follows a link.
bool set_file_attributes(const char* path, uint32_t attributes) {
  uint32_t perm = attribute_permissions(attributes);
  if (perm == 0) {
    log_error("Can't set attributes of file %s to %d", path, attributes);
    qv_assert(perm != 0);
    errno = EINVAL;
    return false;
  }
  return chmod(path, perm & ~g_saved_mask.load()) == 0;
}

// readlink adds no NUL and does not report the full length, so a result that fills the buffer may
// be cut. The buffer then doubles (1024, 2048, ...) until the target fits with room to spare.
// *error is 0 on success, otherwise the error number.
qstring read_link(const char* path, int* error) {
  size_t size = 1024;
  for (;;) {
    char* buf = static_cast<char*>(malloc(size));
    if (!buf) {
      if (error) *error = ENOMEM;
      return qstring();
    }
    ssize_t n = readlink(path, buf, size);
    if (n < 0) {
      int e = errno;
      free(buf);
      if (error) *error = e;
      errno = e;
      return qstring();
    }
    if (static_cast<size_t>(n) < size) {
      qstring target(buf, static_cast<size_t>(n));
      free(buf);
      if (error) *error = 0;
      return target;
    }
    free(buf);
    size *= 2;
  }
}

// A missing name answers false. Any other lstat error answers true, since the case cannot be
// checked then.
bool path_has_exact_case(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    int e = errno;
    return !(e == ENOENT || e == ENOTDIR);
  }
  return found_path_has_exact_case(path);
}

namespace {

// `folder_status`: the folder's stat when the caller has it, else null.
bool has_exact_case(const char* path, const struct stat* folder_status) {
  // On a case-sensitive folder the look-up itself matched these exact bytes.
  const char* slash = strrchr(path, '/');
  // Splits at the last '/': "/a" gives folder "/" and name "a", "a" gives "." and "a", and "d/"
  // gives an empty name, which is taken as exact.
  qstring dir = slash ? (slash == path ? qstring("/") : qstring(path, slash - path)) : qstring(".");
  const char* name = slash ? slash + 1 : path;
  if (*name == '\0') return true;
  if (!(folder_status ? fs_folder_folds_case(dir.c_str(), *folder_status) : fs_folder_folds_case(dir.c_str())))
    return true;
  // On a folder that folds case, the name must appear byte for byte among the entries. A folder
  // that cannot be opened counts as exact.
  DIR* d = opendir(dir.c_str());
  if (!d) return true;
  bool found = false;
  while (struct dirent* de = readdir(d)) {
    if (strcmp(de->d_name, name) == 0) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

bool found_path_has_exact_case(const char* path) { return has_exact_case(path, nullptr); }

bool found_path_has_exact_case(const char* path, const struct stat& folder_status) {
  return has_exact_case(path, &folder_status);
}

// Falls back to the path as given when it cannot be resolved.
qstring get_real_path(const char* path) {
  qstring real;
  if (fs_real_path(path, &real)) return real;
  return qstring(path);
}

// ---------------------------------------------------------------------------
// Creating, removing, moving

bool remove_directory(const char* path) { return rmdir(path) == 0; }

bool delete_file(const char* path) { return unlink(path) == 0; }

void unlink_path(const char* path) { (void)unlink(path); }

// FTW_PHYS removes links instead of following them; 64 is the most descriptors nftw keeps open.
// Failures on single entries are ignored, so true can come back while entries remain.
bool delete_tree(const char* path) { return nftw(path, delete_tree_entry, 64, FTW_DEPTH | FTW_PHYS) == 0; }

// Never replaces an existing target. The answer is 0 on success, EEXIST when the target exists,
// and -1 with errno for other failures.
int rename_raw(const char* from, const char* to) {
  int e = fs_rename_noreplace(from, to);
  if (e == 0) return 0;
  if (e == EEXIST) {
    // The same file under another spelling (a case-insensitive folder): a
    // rename that changes the letter case only.
    struct stat a, b;
    if (strcmp(from, to) != 0 && lstat(from, &a) == 0 && lstat(to, &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
      return rename(from, to) == 0 ? 0 : -1;
    }
    errno = EEXIST;
    return EEXIST;
  }
  errno = e;
  return -1;
}

bool rename_file(const char* from, const char* to) { return rename_raw(from, to) == 0; }

bool move_file(const char* from, const char* to) {
  // The same string asserts but reports success with nothing moved.
  if (strcmp(from, to) == 0) {
    qv_assert(strcmp(from, to) != 0);
    return true;
  }
  struct stat src;
  if (lstat(from, &src) != 0) return false;
  struct stat dst;
  if (lstat(to, &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
    // Both names reach one file. Unlinking the target would lose it when only
    // the letter case differs on a case-insensitive folder: rename instead.
    // Two hard links: the target already is the file; drop the source name.
    if (CompareUTF8CaseInsensitive(from, to) == 0) return rename(from, to) == 0;
    return unlink(from) == 0;
  }
  if (CompareUTF8CaseInsensitive(from, to) == 0) {
    // Only the letter case differs, yet these are two files (a case-sensitive
    // folder): never replace the other file.
    return rename_raw(from, to) == 0;
  }
  // Past this point only regular files are moved; a folder, link or device gives EISDIR.
  if (!S_ISREG(src.st_mode)) {
    errno = EISDIR;
    return false;
  }
  // rename replaces an existing target. EXDEV (another file system) is the only failure that goes
  // on to copy.
  if (rename(from, to) == 0) return true;
  if (errno != EXDEV) return false;
  // Another file system: copy, then remove the source.
  if (!copy_file(from, to)) return false;
  // After the copy, a failed unlink leaves both files and answers false.
  return unlink(from) == 0;
}

void set_stream_copier(StreamCopier copier) { g_stream_copier.store(copier); }

StreamCopier stream_copier() { return g_stream_copier.load(); }

// A folder is refused at once, with errno unchanged. The target is unlinked and created again with
// the source's permission bits, reduced by the umask in open.
bool copy_file(const char* from, const char* to) {
  if (is_directory(from)) return false;
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    int e = errno;
    log_error("Can't copy file %S - %d %s", from, e, strerror(e));
    errno = e;
    return false;
  }
  struct stat st;
  if (fstat(in, &st) != 0) {
    int e = errno;
    log_error("Can't stat file %S - %d %s", from, e, strerror(e));
    close(in);
    errno = e;
    return false;
  }
  unlink(to);
  int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    log_error("Can't copy file %S to %S - %d %s", from, to, e, strerror(e));
    close(in);
    errno = e;
    return false;
  }
  // 16 KiB per round. read_fd may return less, and only those n bytes are written.
  static const size_t kChunk = 16384;
  char* buf = static_cast<char*>(malloc(kChunk));
  bool reached_end = false;
  bool write_failed = false;
  int err = 0;
  if (!buf) {
    err = ENOMEM;
  } else {
    for (;;) {
      size_t n = 0;
      if (!read_fd(in, buf, kChunk, &n)) {
        err = errno;
        log_error("Can't read from file %S - %d %s", from, err, strerror(err));
        break;
      }
      if (n == 0) {
        reached_end = true;
        break;
      }
      size_t done = 0;
      if (!write_fd(out, buf, n, &done)) {
        err = errno;
        write_failed = true;
        log_error("Can't write %d bytes to file %S - %d %s", static_cast<int>(n - done), to, err, strerror(err));
        break;
      }
    }
    free(buf);
  }
  close(in);
  close(out);
  // A stream that cannot be copied does not change the answer.
  StreamCopier copy_streams = g_stream_copier.load();
  // Streams are copied even after a read failure, but not after a write failure.
  if (!write_failed && copy_streams) copy_streams(from, to);
  // Success needs the end of the source. A read error, a write error or a missing buffer (ENOMEM)
  // answers false with the errno of the failing step.
  if (!reached_end) {
    errno = err;
    return false;
  }
  return true;
}
// ---------------------------------------------------------------------------
// Folders

bool is_directory_empty(const char* path, int* error) {
  // Any name starting with '.' is skipped, so a folder holding only hidden entries counts as
  // empty. A folder that cannot be opened answers false with *error set.
  DIR* d = opendir(path);
  if (!d) {
    if (error) *error = errno;
    return false;
  }
  if (error) *error = 0;
  bool empty = true;
  while (struct dirent* de = readdir(d)) {
    if (de->d_name[0] != '.') {
      empty = false;
      break;
    }
  }
  closedir(d);
  return empty;
}

namespace {

int list_names(std::vector<qstring>& out, std::vector<ListedKind>* kinds, const char* path, bool include_hidden) {
  DIR* d = opendir(path);
  if (!d) return errno;
  int err = 0;
  for (;;) {
    // A null readdir means either the end or a failure, and only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    struct dirent* de = readdir(d);
    if (!de) {
      err = errno;
      break;
    }
    const char* n = de->d_name;
    if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0) continue;
    if (n[0] == '.' && !include_hidden) continue;
    out.emplace_back(n);
    // kinds gets one entry per name, in the same order. DT_UNKNOWN (file systems without a type in
    // the entry) gives kUnknown; links and everything but folders give kOther.
    if (kinds)
      kinds->push_back(de->d_type == DT_UNKNOWN ? ListedKind::kUnknown
                       : de->d_type == DT_DIR   ? ListedKind::kFolder
                                                : ListedKind::kOther);
  }
  closedir(d);
  return err;
}

}  // namespace

// Answers 0 or the errno of opendir or readdir. out is appended to, not cleared, and names read
// before an error stay in it.
int list_directory(std::vector<qstring>& out, const char* path, bool include_hidden) {
  return list_names(out, nullptr, path, include_hidden);
}

int list_directory(std::vector<qstring>& out, std::vector<ListedKind>& kinds, const char* path, bool include_hidden) {
  return list_names(out, &kinds, path, include_hidden);
}

// Hidden names are included. Matches are appended to out, which is not cleared, in the reverse of
// the listing order; a folder that cannot be listed adds nothing.
void get_directory_entries(std::vector<qstring>& out, const char* dir, const char* pattern) {
  std::vector<qstring> names;
  list_directory(names, dir, true);
  for (auto it = names.rbegin(); it != names.rend(); ++it)
    if (wildcard_match(pattern, it->c_str())) out.push_back(*it);
}

// ---------------------------------------------------------------------------
// Space

int64_t get_free_disk_space(const char* path) {
  struct statvfs sv;
  if (statvfs(path, &sv) != 0) return -1;
  // f_bavail counts the blocks free to an unprivileged user; times the fragment size, that gives
  // bytes. -1 on failure.
  return static_cast<int64_t>(sv.f_frsize) * static_cast<int64_t>(sv.f_bavail);
}

// Walks up to the nearest prefix that exists: for /data/new/file with only /data present, /data is
// asked. A name without '/' falls back to "."; on failure the VolumeSpace comes back as
// default-constructed.
VolumeSpace get_volume_space_for_path(const char* path) {
  qstring p(path);
  for (;;) {
    struct stat st;
    if (!p.empty() && stat(p.c_str(), &st) == 0) break;
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
      p = ".";
      break;
    }
    if (slash == 0) {
      p = "/";
      break;
    }
    p.resize(slash);
  }
  VolumeSpace space;
  struct statvfs sv;
  if (statvfs(p.c_str(), &sv) != 0) return space;
  space.size = static_cast<int64_t>(sv.f_frsize) * static_cast<int64_t>(sv.f_blocks);
  space.available = static_cast<int64_t>(sv.f_frsize) * static_cast<int64_t>(sv.f_bavail);
  return space;
}

int64_t get_free_disk_space_for_path(const char* path) { return get_volume_space_for_path(path).available; }

// errno of the calling thread; it has meaning only right after a failed call.
int last_error() { return errno; }

// ---------------------------------------------------------------------------
// Whole files, exact reads and writes, sizes, directories

namespace {

// Writes all bytes to the open descriptor and closes it.
bool write_and_close(int fd, const void* bytes, size_t length) {
  // The descriptor is closed either way. A close error counts only when the write succeeded, so
  // the first error is the one reported.
  int err = write_exact(fd, bytes, length);
  if (close(fd) != 0 && err == 0) err = errno;
  if (err) errno = err;
  return err == 0;
}

bool save_with_mode(const char* path, const void* bytes, size_t length, mode_t mode) {
  if (!path) {
    assert_failed(__FILE__, __LINE__);
    return false;
  }
  // Follows a link under the name and truncates an existing file. mode applies only to a newly
  // created file, reduced by the process umask.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  return write_and_close(fd, bytes, length);
}

}  // namespace

// Owner-only, 0600; save_file_attr uses 0644.
bool save_file(const char* path, const void* bytes, size_t length) { return save_with_mode(path, bytes, length, 0600); }

bool save_file_attr(const char* path, const void* bytes, size_t length) {
  return save_with_mode(path, bytes, length, 0644);
}

int open_regular_file(const char* path, int flags, uint32_t permissions) {
  if (!path) {
    assert_failed(__FILE__, __LINE__);
    errno = EINVAL;
    return -1;
  }
  // Not blocking on a pipe without a partner while the type is unknown, and
  // nothing truncated before the type is known.
  int open_flags = (flags & ~(O_TRUNC | O_NONBLOCK)) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd;
  do {
    fd = open(path, open_flags, permissions & ~saved_umask());
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // ELOOP: a link under the name; ENXIO: a pipe nobody reads, or a device;
    // EISDIR: a folder opened for writing.
    if (errno == ELOOP || errno == ENXIO || errno == EISDIR) errno = kNotRegularFile;
    return -1;
  }
  // Only now is the type known. Anything but a regular file is closed and reported as
  // kNotRegularFile.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = kNotRegularFile;
    return -1;
  }
  // O_NONBLOCK, forced for the open, is cleared again unless the caller asked for it. The O_TRUNC
  // held back is done now with ftruncate, so only a regular file is ever cut.
  int status = fcntl(fd, F_GETFL);
  if ((!(flags & O_NONBLOCK) && (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)) ||
      ((flags & O_TRUNC) && ftruncate(fd, 0) != 0)) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Unlike save_file, a link, pipe or device under the name is refused with kNotRegularFile, and
// nothing is truncated before that check.
bool save_regular_file(const char* path, const void* bytes, size_t length) {
  int fd = open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  return write_and_close(fd, bytes, length);
}

// kNotRegularFile has its own text; every other number goes to strerror.
const char* regular_file_error_text(int err) {
  if (err == kNotRegularFile) return "not a regular file (a link, a pipe or a device)";
  return strerror(err);
}

// Reads from the current position, which moves by what was read. Like read_at, it answers 2 (not
// an errno) when end of file comes first.
int read_exact(int fd, void* buffer, size_t n) {
  size_t total = 0;
  int e = read_loop(fd, static_cast<char*>(buffer), n, &total);
  if (e) return e;
  return total < n ? 2 : 0;
}

// A null buffer with a nonzero count asserts and gives EINVAL. Errors come back as an errno, EIO
// when none was set.
int write_exact(int fd, const void* bytes, size_t n) {
  if (n > 0 && !bytes) {
    assert_failed(__FILE__, __LINE__);
    return EINVAL;
  }
  size_t done = 0;
  if (write_fd(fd, bytes, n, &done)) return 0;
  return errno ? errno : EIO;
}

// stat follows links, unlike get_path_size. A null path or failure sets *size to -1.
bool get_file_size(const char* path, int64_t* size) {
  struct stat st;
  if (!path || stat(path, &st) != 0) {
    *size = -1;
    return false;
  }
  *size = st.st_size;
  return true;
}

bool get_file_size(int fd, int64_t* size) {
  *size = get_fd_size(fd);
  return *size >= 0;
}

// Only the modification time, in whole seconds, is filled. Both pointer arguments must be null and
// are otherwise unused.
bool get_file_info(int fd, const void* must_be_null1, const void* must_be_null2, FileIdentity* identity) {
  qv_assert(must_be_null1 == nullptr);
  qv_assert(must_be_null2 == nullptr);
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  identity->mtime = st.st_mtime;
  identity->reserved = 0;
  return true;
}

namespace {

// mkdir of one prefix; an existing directory is fine.
bool make_one(const char* dir) {
  // 0777 reduced by the process umask. EEXIST counts as success only when the entry is a folder
  // (stat follows a link to one); otherwise mkdir's errno is restored.
  if (mkdir(dir, 0777) == 0) return true;
  int err = errno;
  struct stat st;
  if (err == EEXIST && stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return true;
  errno = err;
  return false;
}

}  // namespace

// Creates each prefix that ends before a '/', skipping a leading '/' and repeated slashes:
// "/a//b/c" makes "/a" and "/a//b". The part after the last '/' is not created, so a folder path
// must end with '/'.
bool create_directories(const char* path) {
  if (!path) {
    assert_failed(__FILE__, __LINE__);
    errno = EINVAL;
    return false;
  }
  qstring buf(path);
  char* p = buf.data();
  // Each "/" after the first character ends a prefix to create.
  for (size_t i = 1; i < buf.size(); i++) {
    if (p[i] != '/' || p[i - 1] == '/') continue;
    p[i] = 0;
    bool ok = make_one(p);
    p[i] = '/';
    if (!ok) return false;
  }
  return true;
}

// A trailing '/' is added so that create_directories makes base itself. name is then made by one
// mkdir, so an existing name answers EEXIST. The answer is 0 or the errno, EIO when none was set.
int create_subdirectory(const char* name, const char* base) {
  if (!name || !base) {
    assert_failed(__FILE__, __LINE__);
    return EINVAL;
  }
  qstring parent(base);
  if (parent.empty() || parent.back() != '/') parent += "/";
  if (!create_directories(parent.c_str())) return errno ? errno : EIO;
  qstring full(parent + name);
  if (mkdir(full.c_str(), 0777) != 0) return errno ? errno : EIO;
  return 0;
}
