// File-system calls particular to Linux behind the names the file layer uses:
// renameat2 without replacing, /proc/self/fd for the path of a descriptor,
// posix_fadvise for cache dropping, statfs and the inode flags for case folding
// (the answer kept per folder state).
#include "platform/FileSystem.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

namespace {

// Used where the file system cannot rename without replacing (EINVAL): the
// check and the rename are then two steps, as good as the system allows.
int rename_checked(int from_dir, const char* from, int to_dir, const char* to) {
  struct stat st;
  if (fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

}  // namespace

int fs_rename_noreplace_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (e == EINVAL || e == ENOSYS) return rename_checked(from_dir, from, to_dir, to);
  return e;
}

int fs_rename_exchange_at(int a_dir, const char* a, int b_dir, const char* b) {
  if (renameat2(a_dir, a, b_dir, b, RENAME_EXCHANGE) == 0) return 0;
  int e = errno;
  // Older kernels and some file systems (network, FUSE) know no swap.
  return e == EINVAL || e == ENOSYS ? ENOTSUP : e;
}

int fs_copy_data(int from, int to, uint64_t length) {
  if (ioctl(to, FICLONE, from) == 0) return 0;
  uint64_t done = 0;
  loff_t in = 0, out = 0;
  while (done < length) {
    size_t chunk = length - done > (1u << 30) ? (1u << 30) : static_cast<size_t>(length - done);
    ssize_t n = copy_file_range(from, &in, to, &out, chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
      return errno;
    }
    if (n == 0) return EIO;  // the source is shorter than it said
    done += static_cast<uint64_t>(n);
  }
  // Where no kernel copy is offered, through a buffer.
  char buffer[65536];
  while (done < length) {
    size_t chunk = length - done > sizeof buffer ? sizeof buffer : static_cast<size_t>(length - done);
    ssize_t n = pread(from, buffer, chunk, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    for (ssize_t w = 0; w < n;) {
      ssize_t k = pwrite(to, buffer + w, static_cast<size_t>(n - w), static_cast<off_t>(done) + w);
      if (k < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (k == 0) return ENOSPC;
      w += k;
    }
    done += static_cast<uint64_t>(n);
  }
  return 0;
}

int fs_rename_noreplace(const char* from, const char* to) {
  return fs_rename_noreplace_at(AT_FDCWD, from, AT_FDCWD, to);
}

bool fs_fd_path(int fd, std::string* out) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  size_t size = 1024;
  for (;;) {
    char* buf = static_cast<char*>(malloc(size));
    if (!buf) {
      errno = ENOMEM;
      return false;
    }
    ssize_t n = readlink(link, buf, size);
    if (n < 0) {
      int e = errno;
      free(buf);
      errno = e;
      return false;
    }
    if (static_cast<size_t>(n) < size) {
      out->assign(buf, static_cast<size_t>(n));
      free(buf);
      return true;
    }
    free(buf);
    size *= 2;
  }
}

bool fs_real_path(const char* path, std::string* out) {
  int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fs_fd_path(fd, out);
  int e = errno;
  close(fd);
  errno = e;
  return ok;
}

void fs_drop_cache(int fd, int64_t offset, int64_t length) { posix_fadvise(fd, offset, length, POSIX_FADV_DONTNEED); }

namespace {

// Whether a folder folds case is asked for every file looked at, yet changes
// rarely: a file system's kind is fixed while it is mounted, and a folder
// takes or loses the folding flag only while empty. So the answer is kept per
// folder, keyed by its device, inode and change time; setting the flag, and
// emptying the folder first, move the change time, so an answer is never used
// for a folder state other than the one it was found for. A folder written
// into changes its time with every new name and is asked again.
struct FoldKey {
  dev_t device;
  ino_t inode;
  int64_t ctime_s;
  int64_t ctime_ns;
  bool operator==(const FoldKey& o) const {
    return device == o.device && inode == o.inode && ctime_s == o.ctime_s && ctime_ns == o.ctime_ns;
  }
};
struct FoldKeyHash {
  size_t operator()(const FoldKey& k) const {
    uint64_t h = static_cast<uint64_t>(k.inode) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<uint64_t>(k.device) + static_cast<uint64_t>(k.ctime_ns) * 31 + static_cast<uint64_t>(k.ctime_s);
    return static_cast<size_t>(h ^ (h >> 29));
  }
};
// Bounded: when full it starts over.
constexpr size_t kMaxFoldAnswers = 8192;
struct FoldAnswers {
  std::mutex mutex;
  std::unordered_map<FoldKey, bool, FoldKeyHash> known;
};
FoldAnswers& fold_answers() {
  static FoldAnswers* answers = new FoldAnswers;
  return *answers;
}

bool folder_folds_case_uncached(const char* dir) {
  struct statfs sf;
  if (statfs(dir, &sf) != 0) return false;
  switch (static_cast<uint64_t>(sf.f_type)) {
    case MSDOS_SUPER_MAGIC:
    case 0x2011BAB0:  // exFAT
    case 0x5346544E:  // NTFS
    case 0x482B:      // HFS+
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
      return true;
    case EXT4_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC: {
      // These fold case only in folders that carry the case-folding flag.
      int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return false;
      int flags = 0;
      bool folds = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
      close(fd);
      return folds;
    }
    default: return false;
  }
}

}  // namespace

bool fs_folder_folds_case(const char* dir) {
  struct stat st;
  if (stat(dir, &st) != 0) return folder_folds_case_uncached(dir);
  return fs_folder_folds_case(dir, st);
}

bool fs_folder_folds_case(const char* dir, const struct stat& st) {
  const FoldKey key{st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  FoldAnswers& answers = fold_answers();
  {
    std::lock_guard<std::mutex> lock(answers.mutex);
    auto it = answers.known.find(key);
    if (it != answers.known.end()) return it->second;
  }
  // A change while it is asked moves the change time past the key, so an
  // answer that is no longer true is never found again.
  const bool folds = folder_folds_case_uncached(dir);
  std::lock_guard<std::mutex> lock(answers.mutex);
  if (answers.known.size() >= kMaxFoldAnswers) answers.known.clear();
  answers.known[key] = folds;
  return folds;
}

bool fs_path_from_file_id(uint64_t, uint64_t, std::string* out) {
  out->clear();
  errno = ENOENT;
  return false;
}

uint64_t GetFileSystemSize(const char* path) {
  struct statvfs st;
  if (!path || statvfs(path, &st) != 0) return 0;
  unsigned __int128 size = static_cast<unsigned __int128>(st.f_blocks) * st.f_frsize;
  return size > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(size);
}
