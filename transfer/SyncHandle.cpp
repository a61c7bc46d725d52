// File, folder, symbolic-link and stream handles over the file layer and the
// stream attributes.
#include "transfer/SyncHandle.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/strfmt.h"
#include "platform/FileSystem.h"
#include "transfer/StreamAttributes.h"
#include "transfer/SyncFileInfo.h"

using Lock = std::lock_guard<std::recursive_mutex>;

// ---------------------------------------------------------------------------
// SyncHandle

SyncHandlePtr SyncHandle::Create(const qstring& path, int type) {
  // HANDLE_EMPTY_FILE also gets a FileHandle, whose GetType reports HANDLE_FILE.
  switch (type) {
    case HANDLE_FOLDER: return std::make_shared<FolderHandle>(path);
    case HANDLE_SYMLINK: return std::make_shared<SymlinkHandle>(path);
    case HANDLE_STREAM: return std::make_shared<StreamHandle>(path);
    case HANDLE_FILE:
    case HANDLE_EMPTY_FILE: return std::make_shared<FileHandle>(path);
    // This case is reached only for a type outside 1..5, where the assertion's condition is false.
    default: qv_assert_fatal(type >= HANDLE_FILE && type <= HANDLE_STREAM); return nullptr;
  }
}

SyncHandlePtr SyncHandle::CreateForExisting(const char* path) {
  SyncFileInfo info(path);
  // The entry type numbers are the handle type numbers, so the type maps across directly; a
  // missing path gives ENTRY_NONE (0), which falls to Create's default case.
  return Create(qstring(path), info.GetEntryType());
}

bool SyncHandle::Seek(int64_t) { return false; }
bool SyncHandle::Truncate(int64_t) { return false; }

qstring SyncHandle::GetName() {
  Lock lock(mutex_);
  // For example, "dir/a.txt" gives "a.txt"; a path without a "/" is returned whole.
  size_t slash = path_.rfind('/');
  return slash == std::string::npos ? path_ : qstring(path_.c_str() + slash + 1);
}

int64_t SyncHandle::GetModificationTime() { return 0; }
int64_t SyncHandle::GetSize() { return 0; }
bool SyncHandle::Open(int, bool, uint32_t) { return false; }

void SyncHandle::Close() {
  Lock lock(mutex_);
  if (fd_ != -1) {
    int fd = static_cast<int>(fd_);
    close_fd(&fd);
  }
  // Clearing mode_ and error_ here means a closed handle starts over without a previous error.
  fd_ = -1;
  mode_ = -1;
  error_ = 0;
}

bool SyncHandle::IsOpen() {
  Lock lock(mutex_);
  return fd_ != -1;
}

int64_t SyncHandle::Read(void*, size_t) { return 0; }
bool SyncHandle::ReadAt(void*, size_t, int64_t) { return false; }
int64_t SyncHandle::Write(const void*, size_t) { return 0; }
bool SyncHandle::WriteAt(const void*, size_t, int64_t) { return false; }
bool SyncHandle::WriteGatheredAt(const ByteSpan*, size_t, int64_t) { return false; }
bool SyncHandle::Flush() { return false; }
bool SyncHandle::CopyFrom(const char*, int) { return false; }
bool SyncHandle::Delete(bool) { return false; }
bool SyncHandle::DeleteStreams() { return false; }
bool SyncHandle::CreateOnDisk() { return false; }

int SyncHandle::GetError() {
  Lock lock(mutex_);
  return error_;
}

int SyncHandle::GetMode() {
  Lock lock(mutex_);
  return mode_;
}

void SyncHandle::SetErrorAfterFailure() {
  // errno is read before taking the lock, before any other call can overwrite it.
  int e = errno;
  Lock lock(mutex_);
  error_ = fd_ == -1 ? e : 0;
}

bool SyncHandle::CopyContentFrom(SyncHandle& source) {
  Lock lock(mutex_);
  if (!source.Open(OPEN_COPY_SOURCE)) {
    error_ = source.GetError();
    return false;
  }
  bool ok = false;
  // The whole content goes through one buffer sized by GetSize; for an open stream source, this is
  // the size of its in-memory buffer.
  int64_t size = source.GetSize();
  if (size > 0) {
    std::vector<char> data(static_cast<size_t>(size));
    // The conditions short-circuit: Write runs only after a full read, and Flush only after a full
    // write.
    ok = source.Read(data.data(), data.size()) == size && Write(data.data(), data.size()) == size && Flush();
  }
  // The source is closed whether or not the copy succeeded.
  source.Close();
  return ok;
}

// ---------------------------------------------------------------------------
// FileHandle

FileHandle::~FileHandle() { FileHandle::Close(); }

int FileHandle::GetDescriptor() {
  Lock lock(mutex_);
  return static_cast<int>(fd_);
}

bool FileHandle::Seek(int64_t offset) {
  Lock lock(mutex_);
  error_ = seek_set(static_cast<int>(fd_), offset);
  return error_ == 0;
}

bool FileHandle::Truncate(int64_t length) {
  Lock lock(mutex_);
  if (fd_ == -1) return false;
  error_ = truncate_fd(static_cast<int>(fd_), length);
  return error_ == 0;
}

int64_t FileHandle::GetModificationTime() {
  Lock lock(mutex_);
  // Each call looks the path up again; a failed look-up leaves the status zeroed, so the answer is
  // 0.
  return SyncFileInfo(path_.c_str()).GetModificationTime();
}

int64_t FileHandle::GetSize() {
  Lock lock(mutex_);
  int64_t size = get_path_size(path_.c_str());
  return size < 0 ? 0 : size;
}

bool FileHandle::Open(int mode, bool no_cache, uint32_t attributes) {
  Lock lock(mutex_);
  // Any previous descriptor is closed first, together with its no-cache handling.
  Close();
  mode_ = mode;
  int fd = open_file(path_.c_str(), mode, attributes);
  fd_ = fd;
  error_ = fd == -1 ? errno : 0;
  // The no-cache mode is set only when the open succeeded, so Close and the reads and writes never
  // call fs_drop_cache on -1.
  no_cache_ = no_cache && fd != -1;
  if (no_cache_) fs_drop_cache(fd, 0, 0);
  return error_ == 0;
}

void FileHandle::Close() {
  Lock lock(mutex_);
  if (fd_ != -1 && no_cache_) fs_drop_cache(static_cast<int>(fd_), 0, 0);
  no_cache_ = false;
  SyncHandle::Close();
}

int64_t FileHandle::Read(void* buffer, size_t count) {
  Lock lock(mutex_);
  if (fd_ == -1) {
    error_ = EBADF;
    return 0;
  }
  int fd = static_cast<int>(fd_);
  // The position before the read marks where the bytes just read start; a failed seek (negative)
  // skips the cache drop.
  int64_t start = no_cache_ ? seek_fd(fd, 0, SEEK_CUR) : 0;
  size_t done = 0;
  // The count returned is `done`, whether or not read_fd reports success.
  error_ = read_fd(fd, buffer, count, &done) ? 0 : errno;
  if (no_cache_ && done > 0 && start >= 0) fs_drop_cache(fd, start, static_cast<int64_t>(done));
  return static_cast<int64_t>(done);
}

bool FileHandle::ReadAt(void* buffer, size_t count, int64_t offset) {
  Lock lock(mutex_);
  if (fd_ == -1) {
    error_ = EBADF;
    return false;
  }
  error_ = read_at(static_cast<int>(fd_), buffer, count, offset);
  if (no_cache_) fs_drop_cache(static_cast<int>(fd_), offset, static_cast<int64_t>(count));
  return error_ == 0;
}

int64_t FileHandle::Write(const void* bytes, size_t count) {
  Lock lock(mutex_);
  if (fd_ == -1) {
    error_ = EBADF;
    return 0;
  }
  int fd = static_cast<int>(fd_);
  int64_t start = no_cache_ ? seek_fd(fd, 0, SEEK_CUR) : 0;
  size_t done = 0;
  error_ = write_fd(fd, bytes, count, &done) ? 0 : errno;
  if (no_cache_ && done > 0 && start >= 0) fs_drop_cache(fd, start, static_cast<int64_t>(done));
  return static_cast<int64_t>(done);
}

bool FileHandle::WriteAt(const void* bytes, size_t count, int64_t offset) {
  Lock lock(mutex_);
  if (fd_ == -1) {
    error_ = EBADF;
    return false;
  }
  error_ = write_at(static_cast<int>(fd_), bytes, count, offset);
  if (no_cache_) fs_drop_cache(static_cast<int>(fd_), offset, static_cast<int64_t>(count));
  return error_ == 0;
}

bool FileHandle::WriteGatheredAt(const ByteSpan* parts, size_t count, int64_t offset) {
  Lock lock(mutex_);
  if (fd_ == -1) {
    error_ = EBADF;
    return false;
  }
  error_ = write_at_gathered(static_cast<int>(fd_), parts, count, offset);
  if (no_cache_) {
    int64_t bytes = 0;
    // The range covers every part; for example, parts of 4096 and 100 bytes drop 4196 bytes from
    // `offset`.
    for (size_t i = 0; i < count; i++) bytes += static_cast<int64_t>(parts[i].count);
    fs_drop_cache(static_cast<int>(fd_), offset, bytes);
  }
  return error_ == 0;
}

bool FileHandle::Flush() {
  Lock lock(mutex_);
  if (fd_ == -1) return false;
  // A failed fsync leaves error_ unchanged.
  return fsync(static_cast<int>(fd_)) == 0;
}

bool FileHandle::CopyFrom(const char* path, int type) {
  Lock lock(mutex_);
  if (type == HANDLE_FILE) {
    // `path` is the source and this handle's path is the destination.
    bool ok = copy_file(path, path_.c_str());
    if (!ok) SetErrorAfterFailure();
    return ok;
  }
  if (type != HANDLE_STREAM) {
    qv_assert(type == HANDLE_FILE || type == HANDLE_STREAM);
    return false;
  }
  qv_assert(fd_ == -1);
  // A stream source is copied through a new file opened here: the stream's content is read and
  // written into it.
  if (!Open(OPEN_CREATE_NEW, false, FA_NORMAL)) return false;
  StreamHandle stream((qstring(path)));
  bool ok = CopyContentFrom(stream);
  // Close resets error_, so the copy's error is saved and restored after it.
  int keep = error_;
  Close();
  error_ = keep;
  return ok;
}

bool FileHandle::Delete(bool) {
  Lock lock(mutex_);
  if (delete_file(path_.c_str())) return true;
  SetErrorAfterFailure();
  return false;
}

bool FileHandle::DeleteStreams() {
  Lock lock(mutex_);
  SyncFileInfo info(path_.c_str());
  if (!info.ListStreams()) {
    error_ = info.error;
    return false;
  }
  bool all = true;
  for (const auto& s : info.streams) {
    // Each stream path is "file/name", which StreamHandle's constructor splits again at the last
    // "/".
    StreamHandle stream(qstring(string_fmt("%s/%s", path_.c_str(), s.name.c_str())));
    if (!stream.Delete(false)) {
      all = false;
      // The loop goes on after a failure; error_ keeps the last failure's error.
      error_ = stream.GetError();
    }
  }
  return all;
}

bool FileHandle::CreateOnDisk() {
  Lock lock(mutex_);
  qv_assert_fatal(fd_ == -1);
  // Opening with OPEN_CREATE_NEW creates the file, which is then closed straight away.
  if (!Open(OPEN_CREATE_NEW, false, FA_NORMAL)) return false;
  Close();
  return true;
}

// ---------------------------------------------------------------------------
// FolderHandle

bool FolderHandle::Delete(bool recursive) {
  Lock lock(mutex_);
  bool ok = recursive ? delete_tree(path_.c_str()) : remove_directory(path_.c_str());
  if (!ok) SetErrorAfterFailure();
  return ok;
}

bool FolderHandle::CreateOnDisk() {
  Lock lock(mutex_);
  // Every prefix that ends before a "/", then the whole path.
  qstring text(path_);
  // For "a/b/c", this creates "a", then "a/b", then "a/b/c". Starting at 1 skips the empty prefix
  // before a leading "/", so "/a/b" gives "/a" and then "/a/b".
  for (size_t i = 1; i <= text.size(); i++) {
    if (i < text.size() && text[i] != '/') continue;
    qstring prefix(text.c_str(), i);
    if (!create_directory(prefix.c_str())) {
      SetErrorAfterFailure();
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// SymlinkHandle

int64_t SymlinkHandle::Write(const void* bytes, size_t count) {
  Lock lock(mutex_);
  // The target ends at the first zero byte, and never beyond the bytes given:
  // a target read from a peer need not carry a terminator.
  const char* text = static_cast<const char*>(bytes);
  // For example, the bytes "abc", a zero byte and "xyz" with count 7 give "abc" and answer 3; the
  // same bytes with count 2 give "ab".
  target_ = qstring(text, strnlen(text, count));
  return static_cast<int64_t>(target_.size());
}

bool SymlinkHandle::CreateOnDisk() {
  Lock lock(mutex_);
  // Whatever is at the path is removed first, because symlink does not replace an existing entry;
  // a failed unlink is not checked.
  unlink_path(path_.c_str());
  if (symlink(target_.c_str(), path_.c_str()) == 0) return true;
  SetErrorAfterFailure();
  return false;
}

void SymlinkHandle::SetTarget(const qstring& target) {
  Lock lock(mutex_);
  target_ = target;
}

qstring SymlinkHandle::GetTarget() {
  Lock lock(mutex_);
  return target_;
}

// ---------------------------------------------------------------------------
// StreamHandle

StreamHandle::StreamHandle(const qstring& path) : SyncHandle(path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    name_ = path;
  } else {
    // For example, "docs/a.txt/meta" gives the host "docs/a.txt" and the name "meta"; a path
    // without a "/" leaves the host empty.
    host_ = qstring(path.c_str(), slash);
    name_ = qstring(path.c_str() + slash + 1);
  }
}

StreamHandle::~StreamHandle() { StreamHandle::Close(); }

bool StreamHandle::IsWritable() const {
  switch (mode_) {
    case OPEN_READ_WRITE:
    case OPEN_WRITE_JOB:
    case OPEN_CREATE_NEW:
    case OPEN_APPEND:
    case OPEN_EXISTING: return true;
    default: return false;
  }
}

bool StreamHandle::Seek(int64_t offset) {
  Lock lock(mutex_);
  if (fd_ == -1 || offset < 0) return false;
  // A position past the end is allowed: Read then returns 0, and Write grows the buffer up to it.
  position_ = static_cast<size_t>(offset);
  return true;
}

bool StreamHandle::Truncate(int64_t length) {
  Lock lock(mutex_);
  if (fd_ == -1 || !IsWritable() || length < 0) return false;
  // Growing fills the buffer with zero bytes; only a real change of length marks the buffer for
  // write-back.
  if (static_cast<size_t>(length) != buffer_.size()) {
    buffer_.resize(static_cast<size_t>(length));
    dirty_ = true;
  }
  return true;
}

qstring StreamHandle::GetName() { return name_; }

int64_t StreamHandle::GetSize() {
  Lock lock(mutex_);
  // While open, the size includes changes not yet written back; when closed, it is the attribute's
  // size, or 0 when that cannot be read.
  if (fd_ != -1) return static_cast<int64_t>(buffer_.size());
  int64_t n = stream_size(host_.c_str(), name_.c_str());
  return n < 0 ? 0 : n;
}

bool StreamHandle::Open(int mode, bool, uint32_t) {
  Lock lock(mutex_);
  Close();
  mode_ = mode;
  // OPEN_EXISTING is writable but cannot create a stream.
  bool may_create = mode == OPEN_READ_WRITE || mode == OPEN_WRITE_JOB || mode == OPEN_CREATE_NEW || mode == OPEN_APPEND;
  int64_t n = stream_size(host_.c_str(), name_.c_str());
  int size_error = n < 0 ? errno : 0;
  // A missing stream (-1) and an empty one (0) are both treated as absent. For an empty one errno
  // is not consulted, so the error is ENODATA.
  if (n < 1) {
    if (!may_create) {
      error_ = size_error ? size_error : ENODATA;
      mode_ = -1;
      return false;
    }
    // The name is checked only when a new stream would be made; an existing stream opens under any
    // name.
    if (!stream_name_is_valid(name_.c_str())) {
      error_ = EINVAL;
      mode_ = -1;
      return false;
    }
  } else if (mode == OPEN_CREATE_NEW) {
    // The old content is removed at once, and its result is not checked; the buffer starts empty,
    // and nothing is stored until a write marks it dirty and it is flushed.
    stream_remove(host_.c_str(), name_.c_str());
  } else {
    buffer_.resize(static_cast<size_t>(n));
    int64_t got = stream_read(host_.c_str(), name_.c_str(), buffer_.data(), buffer_.size());
    if (got < 1) {
      error_ = got < 0 ? errno : ENODATA;
      buffer_.clear();
      mode_ = -1;
      return false;
    }
    // The buffer shrinks to the bytes actually read, if there are fewer than the size reported.
    buffer_.resize(static_cast<size_t>(got));
  }
  position_ = mode == OPEN_APPEND ? buffer_.size() : 0;
  dirty_ = false;
  error_ = 0;
  // Streams have no descriptor: 1 only marks the handle as open for the checks shared with the
  // base class.
  fd_ = 1;
  return true;
}

// The caller holds the lock. The whole buffer replaces the attribute, and only when something
// changed.
bool StreamHandle::FlushLocked() {
  if (fd_ == -1) return false;
  if (!dirty_) return true;
  int e = stream_write(host_.c_str(), name_.c_str(), buffer_.data(), buffer_.size());
  if (e) {
    error_ = e;
    return false;
  }
  dirty_ = false;
  return true;
}

bool StreamHandle::Flush() {
  Lock lock(mutex_);
  return FlushLocked();
}

void StreamHandle::Close() {
  Lock lock(mutex_);
  bool flushed = fd_ == -1 || FlushLocked();
  int keep = error_;
  buffer_.clear();
  // shrink_to_fit releases the memory of a large stream once the handle is closed.
  buffer_.shrink_to_fit();
  position_ = 0;
  dirty_ = false;
  fd_ = -1;
  mode_ = -1;
  error_ = flushed ? 0 : keep;  // a failed write-back stays visible
}

int64_t StreamHandle::Read(void* buffer, size_t count) {
  Lock lock(mutex_);
  if (fd_ == -1 || position_ >= buffer_.size()) return 0;
  size_t n = std::min(count, buffer_.size() - position_);
  memcpy(buffer, buffer_.data() + position_, n);
  position_ += n;
  return static_cast<int64_t>(n);
}

bool StreamHandle::ReadAt(void* buffer, size_t count, int64_t offset) {
  Lock lock(mutex_);
  if (fd_ == -1) return false;
  // The offset is compared as unsigned so that offset + count cannot overflow a signed value. For
  // example, with a 10-byte buffer, offset 8 and count 4 give 12 > 10, so the read fails.
  if (offset < 0 || static_cast<uint64_t>(offset) + count > buffer_.size()) {
    error_ = 1;
    return false;
  }
  memcpy(buffer, buffer_.data() + offset, count);
  // Like Read, ReadAt moves the position to the end of the bytes it read.
  position_ = static_cast<size_t>(offset) + count;
  return true;
}

int64_t StreamHandle::Write(const void* bytes, size_t count) {
  Lock lock(mutex_);
  if (fd_ == -1 || !IsWritable() || count == 0) return 0;
  // For example, a 5-byte buffer with the position at 8 and count 2 grows to 10 bytes, with bytes
  // 5 to 7 set to zero.
  if (position_ + count > buffer_.size()) buffer_.resize(position_ + count);
  memcpy(buffer_.data() + position_, bytes, count);
  position_ += count;
  dirty_ = true;
  return static_cast<int64_t>(count);
}

bool StreamHandle::WriteAt(const void* bytes, size_t count, int64_t offset) {
  Lock lock(mutex_);
  if (fd_ == -1 || !IsWritable() || count == 0) return false;
  // Unlike Write, WriteAt never grows the buffer.
  if (offset < 0 || static_cast<uint64_t>(offset) + count > buffer_.size()) {
    error_ = 1;
    return false;
  }
  memcpy(buffer_.data() + offset, bytes, count);
  error_ = 0;
  dirty_ = true;
  position_ = static_cast<size_t>(offset) + count;
  return true;
}

bool StreamHandle::CopyFrom(const char* path, int type) {
  Lock lock(mutex_);
  qv_assert(fd_ == -1);
  // Opening with OPEN_CREATE_NEW removes any content the stream already had.
  if (!Open(OPEN_CREATE_NEW)) return false;
  SyncHandlePtr source = SyncHandle::Create(qstring(path), type);
  // `source &&` guards against Create returning no handle.
  bool ok = source && CopyContentFrom(*source);
  int keep = error_;
  Close();
  // Close may replace error_ with a failed write-back; when the copy itself failed, its own error
  // is restored.
  if (!ok && keep) error_ = keep;
  return ok;
}

bool StreamHandle::Delete(bool) {
  Lock lock(mutex_);
  // The handle must be closed, since closing an open handle with a changed buffer would write the
  // attribute back.
  qv_assert(fd_ == -1);
  error_ = stream_remove(host_.c_str(), name_.c_str());
  return error_ == 0;
}
