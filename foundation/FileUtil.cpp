// Small file routines over POSIX calls.
#include "foundation/FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/templates.h"

namespace {

bool save_with_mode(const char* path, const void* bytes, size_t length, mode_t mode) {
  if (!path) {
    assert_failed(__FILE__, __LINE__);
    return false;
  }
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  int err = write_exact(fd, bytes, length);
  if (close(fd) != 0 && err == 0) err = errno;
  if (err) errno = err;
  return err == 0;
}

}  // namespace

bool save_file(const char* path, const void* bytes, size_t length) {
  return save_with_mode(path, bytes, length, 0600);
}

bool save_file_attr(const char* path, const void* bytes, size_t length) {
  return save_with_mode(path, bytes, length, 0644);
}

int read_exact(int fd, void* buffer, size_t n) {
  unsigned char* p = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < n) {
    ssize_t r = read(fd, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno ? errno : EIO;
    }
    if (r == 0) return 2;
    done += static_cast<size_t>(r);
  }
  return 0;
}

int write_exact(int fd, const void* bytes, size_t n) {
  if (n > 0 && !bytes) {
    assert_failed(__FILE__, __LINE__);
    return EINVAL;
  }
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno ? errno : EIO;
    }
    if (static_cast<size_t>(w) > n - done) {
      assert_failed(__FILE__, __LINE__);
      return EIO;
    }
    if (w == 0) return EIO;  // nothing written and no error: never loop forever
    done += static_cast<size_t>(w);
  }
  return 0;
}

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
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *size = -1;
    return false;
  }
  *size = st.st_size;
  return true;
}

bool get_file_info(int fd, const void* must_be_null1, const void* must_be_null2,
                   FileIdentity* identity) {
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
  if (mkdir(dir, 0777) == 0) return true;
  int err = errno;
  struct stat st;
  if (err == EEXIST && stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return true;
  errno = err;
  return false;
}

}  // namespace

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
