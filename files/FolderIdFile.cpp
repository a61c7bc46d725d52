// Writing, verifying and removing the folder's identity file. The error is
// kept under the mutex; the file itself is read and written outside it.
#include "files/FolderIdFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "foundation/Clock.h"
#include "foundation/ErrorCodes.h"
#include "foundation/FileUtil.h"
#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"

namespace {

// The identity file is opened without following a link at its own name, so
// a link planted as ".sync/ID" never makes the folder write elsewhere.
int open_identity(const char* path, bool create, bool write = true) {
  int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd;
  do {
    fd = open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

void FolderIdFile::SetUp(const qstring& root, const Vector<uint8_t>& identity) {
  set_up_ = true;
  identity_ = identity;
  if (identity_.size() > static_cast<int64_t>(kMaxIdentity)) {
    qv_assert(identity_.size() <= static_cast<int64_t>(kMaxIdentity));
    identity_.count = kMaxIdentity;
  }
  root_ = root;
  path_ = root;
  path_ += "/.sync/ID";
}

void FolderIdFile::Init(const qstring& root, const Vector<uint8_t>& identity, bool force, bool write_now) {
  ScopedLock<RecursiveMutex> lock(mutex_);
  SetUp(root, identity);
  // The flag only ever goes from false to true within a run.
  if (write_now && Write(force)) initialized_ = true;
}

void FolderIdFile::InitFromState(const qstring& root, const Vector<uint8_t>& identity, const BencEntity& settings) {
  {
    ScopedLock<RecursiveMutex> lock(mutex_);
    SetUp(root, identity);
    initialized_ = settings.get_int("mutex_file_initialized", 0) != 0;
    if (!initialized_) {
      if (Write(false)) initialized_ = true;
      return;
    }
  }
  Verify();
}

bool FolderIdFile::Write(bool force) {
  if (!is_directory(root_.c_str())) return Fail(SE_FS_CANT_OPEN_DESTINATION);
  // Another folder's identity (or unreadable bytes): never overwritten
  // without the user's consent.
  if (!force && is_regular_file(path_.c_str()) && !Verify()) return Fail(SE_FS_RESET_OWNERSHIP);
  int fd = open_identity(path_.c_str(), true);
  if (fd < 0) return Fail(SE_FS_NO_WRITE_PERMISSION);
  bool ok = ftruncate(fd, 0) == 0 && write_exact(fd, identity_.begin(), static_cast<size_t>(identity_.size())) == 0;
  close(fd);
  if (!ok) SetError(SE_FS_NO_WRITE_PERMISSION);
  return ok;
}

bool FolderIdFile::Verify() {
  if (!is_directory(root_.c_str())) return Fail(SE_FS_CANT_OPEN_DESTINATION);
  struct stat st;
  bool examined = lstat(path_.c_str(), &st) == 0;
  if (!(examined ? S_ISREG(st.st_mode) : errno == EACCES)) return Fail(SE_FS_CANT_IDENTIFY_DESTINATION);
  // The file must be writable, but a check opens it for reading only: closing
  // a descriptor opened for writing is a change to the file watcher, so every
  // check would wake the watcher and rescan the file.
  if (faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) != 0) return Fail(SE_FS_NO_WRITE_PERMISSION);
  int fd = open_identity(path_.c_str(), false, false);
  if (fd < 0) return Fail(SE_FS_NO_WRITE_PERMISSION);
  size_t n = static_cast<size_t>(identity_.size());
  Vector<uint8_t> bytes;
  uint8_t* buffer = bytes.append_uninit(static_cast<int64_t>(n));
  int read_result = n ? read_exact(fd, buffer, n) : 0;
  close(fd);
  if (read_result != 0 && read_result != 2) return Fail(SE_FS_NO_WRITE_PERMISSION);
  // A short file (read_exact answers 2) cannot hold the identity.
  if (read_result == 2 || memcmp(buffer, identity_.begin(), n) != 0) return Fail(SE_FS_CANT_IDENTIFY_DESTINATION);
  SetError(0);
  return true;
}

bool FolderIdFile::IsValid(bool force) {
  {
    ScopedLock<RecursiveMutex> lock(mutex_);
    if (!set_up_) return true;
    int64_t now = seconds_clock();
    if (!force && now - last_check_ < kCheckSeconds) return error_ == 0;
    last_check_ = now;
  }
  return Verify();
}

void FolderIdFile::Remove() {
  qstring path;
  {
    ScopedLock<RecursiveMutex> lock(mutex_);
    if (!set_up_) return;
    path = path_;
  }
  set_file_attributes(path.c_str(), FA_NORMAL);
  delete_file(path.c_str());
}

bool FolderIdFile::Fail(int32_t code) {
  SetError(code);
  return false;
}

void FolderIdFile::SetError(int32_t code) {
  ScopedLock<RecursiveMutex> lock(mutex_);
  error_ = code;
}

int32_t FolderIdFile::GetError() {
  ScopedLock<RecursiveMutex> lock(mutex_);
  return error_;
}

bool FolderIdFile::IsInitialized() {
  ScopedLock<RecursiveMutex> lock(mutex_);
  return initialized_;
}

void FolderIdFile::Save(SyncSerializer& out) {
  ScopedLock<RecursiveMutex> lock(mutex_);
  if (!set_up_) return;
  out.WriteString("mutex_file_initialized");
  out.WriteInt(initialized_ ? 1 : 0);
}
