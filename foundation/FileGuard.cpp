// Reading whole files, writing and checking the file guard, and loading one
// candidate state file.
#include "foundation/FileGuard.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "foundation/Event.h"
#include "foundation/FileUtil.h"
#include "foundation/codecs.h"
#include "foundation/hashes.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"

const char kFileGuardPrefix[] = "d10:.fileguard40:";

namespace {

// The same key as it was once spelled; read, never written.
const char kFileGuardPrefixOld[] = "d10:file_guard40:";

bool has_guard_prefix(const char* data, size_t length) {
  if (length < kFileGuardLength) return false;
  return memcmp(data, kFileGuardPrefix, kFileGuardPrefixLength) == 0 ||
         memcmp(data, kFileGuardPrefixOld, kFileGuardPrefixLength) == 0;
}

// Checks and strips the guard in place. GUARD_OK for content without one.
int check_guard(char* data, size_t* length) {
  if (!has_guard_prefix(data, *length)) return GUARD_OK;
  char digits[41];
  memcpy(digits, data + kFileGuardPrefixLength, 40);
  digits[40] = '\0';
  uint8_t expected[SHA1Hasher::kDigestSize];
  if (!hex_to_bytes(expected, digits, 40, true)) return GUARD_MISMATCH;
  // Remove the key and its value: the dictionary's "d" meets its first own key.
  memmove(data + 1, data + kFileGuardLength, *length - kFileGuardLength + 1);
  *length -= kFileGuardStripped;
  SHA1Hasher sha;
  sha.update(data, *length);
  return memcmp(sha.finish(), expected, sizeof expected) == 0 ? GUARD_OK : GUARD_MISMATCH;
}

void keep_bad_copy(const char* path) {
  char* bad = make_unique_file_name(path, "bad");
  if (!bad) return;
  if (copy_file(path, bad))
    log_error("File %s does not match its guard; a copy is kept as %s", path, bad);
  else
    log_error("File %s does not match its guard; no copy could be kept", path);
  free(bad);
}

char* load_file_from(int fd, size_t* length, size_t max_size);

char* read_checked(const char* path, size_t* length, int* status, size_t max_size, bool keep_copy) {
  *status = GUARD_OK;
  // A state file is never read through a symbolic link under its name, nor
  // from anything but a regular file.
  *length = 0;
  int fd = open_regular_file(path, O_RDONLY, 0);
  if (fd < 0) return nullptr;
  char* data = load_file_from(fd, length, max_size);
  if (!data) return nullptr;
  *status = check_guard(data, length);
  if (*status == GUARD_MISMATCH && keep_copy) keep_bad_copy(path);
  return data;
}

}  // namespace

char* load_file(const char* path, size_t* length, size_t max_size) {
  *length = 0;
  int fd = open_file(path, OPEN_COPY_SOURCE, 0);
  if (fd < 0) return nullptr;
  return load_file_from(fd, length, max_size);
}

char* load_regular_file(const char* path, size_t* length, size_t max_size) {
  *length = 0;
  int fd = open_regular_file(path, O_RDONLY, 0);
  if (fd < 0) return nullptr;
  return load_file_from(fd, length, max_size);
}

namespace {

// Reads the whole file of the descriptor and closes it.
char* load_file_from(int fd, size_t* length, size_t max_size) {
  int64_t size = get_fd_size(fd);
  if (size < 0) {
    close_file(&fd);
    return nullptr;
  }
  if (max_size != 0 && static_cast<uint64_t>(size) > max_size) {
    close_file(&fd);
    errno = ENOMEM;
    return nullptr;
  }
  char* data = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
  if (!data) {
    close_file(&fd);
    errno = ENOMEM;
    return nullptr;
  }
  int e = read_at(fd, data, static_cast<size_t>(size), 0);
  close_file(&fd);
  if (e != 0) {
    free(data);
    errno = e == 2 ? EIO : e;  // 2: the file became shorter while it was read
    return nullptr;
  }
  data[size] = '\0';
  *length = static_cast<size_t>(size);
  return data;
}

}  // namespace

bool write_guarded_content(const char* path, const void* data, size_t length) {
  int fd = open_file_logged(path, OPEN_CREATE_NEW, 0);
  if (fd < 0) return false;
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  bool ok;
  if (length > 0 && bytes[0] == 'd') {
    SHA1Hasher sha;
    sha.update(bytes, length);
    qstring digits = hex_encode(sha.finish(), SHA1Hasher::kDigestSize);
    ok = write_fd(fd, kFileGuardPrefix, kFileGuardPrefixLength, &done) &&
         write_fd(fd, digits.c_str(), digits.size(), &done) && write_fd(fd, bytes + 1, length - 1, &done);
  } else {
    ok = write_fd(fd, bytes, length, &done);
  }
  // A state file is renamed into place after this: its bytes must be on the
  // disk first, or a crash could leave an empty file under the real name.
  if (ok) {
    int e = sync_fd(fd);
    if (e) {
      ok = false;
      errno = e;
    }
  }
  int e = errno;
  close_file(&fd);
  if (!ok) errno = e;
  return ok;
}

char* read_guarded_file(const char* path, size_t* length, int* status, size_t max_size) {
  return read_checked(path, length, status, max_size, true);
}

int try_load_file(const char* path, LoadCallback callback, void* context, bool accept_mismatch) {
  if (!is_regular_file(path)) return LOAD_NO_FILE;
  // Damage or a runaway writer can make a file of any size: one far beyond
  // what a state file holds is not read into memory at all.
  int64_t size = get_path_size(path);
  if (size > static_cast<int64_t>(kMaxStateFileSize)) {
    log_error("File %s is larger than %d MiB; it is not read", path, static_cast<int64_t>(kMaxStateFileSize >> 20));
    return LOAD_UNREADABLE;
  }
  size_t length = 0;
  int status = GUARD_OK;
  char* data = read_checked(path, &length, &status, kMaxStateFileSize, !accept_mismatch);
  if (!data) return LOAD_UNREADABLE;
  int code;
  if (status == GUARD_MISMATCH && !accept_mismatch)
    code = LOAD_GUARD_MISMATCH;
  else
    code = callback(data, length, context) ? LOAD_OK : LOAD_REFUSED;
  free(data);
  return code;
}

void close_file(int* handle) {
  if (*handle == -1) return;
  if (!CloseHandle(*handle)) close(*handle);
  *handle = -1;
}
