// Opened (or openable) file-system objects of a synchronised folder: regular
// files, folders, symbolic links and alternate streams behind one interface,
// with one last-error cell and one lock per handle. Handles are shared between
// the sync thread and the disk thread; each operation runs under the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/FileUtil.h"
#include "foundation/templates.h"
#include "transfer/osfile.h"

// Handle types: the entry types of the files index.
enum SyncHandleType : int {
  HANDLE_FILE = 1,
  HANDLE_FOLDER = 2,
  HANDLE_SYMLINK = 3,
  HANDLE_EMPTY_FILE = 4,  // made as a file handle
  HANDLE_STREAM = 5,
};

class SyncHandle;
using SyncHandlePtr = std::shared_ptr<SyncHandle>;

class SyncHandle {
 public:
  // A handle of the type's kind on `path`, not opened. A type outside 1..5 is
  // a fatal programming error.
  static SyncHandlePtr Create(const qstring& path, int type);
  // Create with the type that the path has on disk; the path must exist.
  static SyncHandlePtr CreateForExisting(const char* path);

  SyncHandle(const SyncHandle&) = delete;
  SyncHandle& operator=(const SyncHandle&) = delete;
  virtual ~SyncHandle() = default;

  virtual bool Seek(int64_t offset);
  virtual bool Truncate(int64_t length);
  virtual qstring GetName();
  // Seconds; -1 for a stream.
  virtual int64_t GetModificationTime();
  virtual int64_t GetSize();
  virtual bool Open(int mode, bool no_cache = false, uint32_t attributes = FA_NORMAL);
  virtual void Close();
  virtual bool IsOpen();
  // The count read at the current position.
  virtual int64_t Read(void* buffer, size_t count);
  // All `count` bytes at `offset`; false with the error (2: fewer were there).
  virtual bool ReadAt(void* buffer, size_t count, int64_t offset);
  // The count written at the current position.
  virtual int64_t Write(const void* bytes, size_t count);
  virtual bool WriteAt(const void* bytes, size_t count, int64_t offset);
  // The parts one after the other from `offset`, as one write; false (with
  // the error, or none where the handle cannot) when they were not all written.
  virtual bool WriteGatheredAt(const ByteSpan* parts, size_t count, int64_t offset);
  virtual bool Flush();
  // Makes this object a copy of the object of `type` at `path`.
  virtual bool CopyFrom(const char* path, int type);
  virtual bool Delete(bool recursive);
  // Deletes every alternate stream of the path.
  virtual bool DeleteStreams();
  virtual bool CreateOnDisk();
  virtual bool NeedsReopen() { return false; }
  virtual int GetType() const = 0;

  const qstring& GetPath() const { return path_; }
  int GetError();
  int GetMode();

 protected:
  explicit SyncHandle(const qstring& path) : path_(path) {}
  // After an operation without a descriptor of its own failed: the thread's
  // error number when the handle is closed, else 0.
  void SetErrorAfterFailure();
  // Writes the whole content of `source`, opened here for copying, through
  // this open handle and flushes it. False when the source cannot be opened
  // (its error kept), is empty, or is not read or written whole.
  bool CopyContentFrom(SyncHandle& source);

  qstring path_;
  int64_t fd_ = -1;  // a stream uses 1 as its "open" marker
  int mode_ = -1;
  int error_ = 0;
  std::recursive_mutex mutex_;
};

class FileHandle : public SyncHandle {
 public:
  explicit FileHandle(const qstring& path) : SyncHandle(path) {}
  ~FileHandle() override;

  bool Seek(int64_t offset) override;
  bool Truncate(int64_t length) override;
  int64_t GetModificationTime() override;
  int64_t GetSize() override;
  bool Open(int mode, bool no_cache = false, uint32_t attributes = FA_NORMAL) override;
  void Close() override;
  int64_t Read(void* buffer, size_t count) override;
  bool ReadAt(void* buffer, size_t count, int64_t offset) override;
  int64_t Write(const void* bytes, size_t count) override;
  bool WriteAt(const void* bytes, size_t count, int64_t offset) override;
  bool WriteGatheredAt(const ByteSpan* parts, size_t count, int64_t offset) override;
  bool Flush() override;
  bool CopyFrom(const char* path, int type) override;
  bool Delete(bool recursive) override;
  bool DeleteStreams() override;
  bool CreateOnDisk() override;
  int GetType() const override { return HANDLE_FILE; }

  // The descriptor while open, else -1.
  int GetDescriptor();

 private:
  bool no_cache_ = false;
};

class FolderHandle : public FileHandle {
 public:
  explicit FolderHandle(const qstring& path) : FileHandle(path) {}

  bool Seek(int64_t) override { return false; }
  bool Truncate(int64_t) override { return false; }
  int64_t GetSize() override { return 0; }
  bool Open(int, bool = false, uint32_t = FA_NORMAL) override { return false; }
  int64_t Read(void*, size_t) override { return 0; }
  bool ReadAt(void*, size_t, int64_t) override { return false; }
  int64_t Write(const void*, size_t) override { return 0; }
  bool WriteAt(const void*, size_t, int64_t) override { return false; }
  bool Flush() override { return false; }
  bool CopyFrom(const char*, int) override { return false; }
  // Recursive: the folder with everything in it.
  bool Delete(bool recursive) override;
  // Makes every missing folder of the path.
  bool CreateOnDisk() override;
  int GetType() const override { return HANDLE_FOLDER; }
};

class SymlinkHandle : public FileHandle {
 public:
  explicit SymlinkHandle(const qstring& path) : FileHandle(path) {}

  bool Seek(int64_t) override { return false; }
  bool Truncate(int64_t) override { return false; }
  int64_t GetSize() override { return 0; }
  bool Open(int, bool = false, uint32_t = FA_NORMAL) override { return false; }
  int64_t Read(void*, size_t) override { return 0; }
  bool ReadAt(void*, size_t, int64_t) override { return false; }
  // The bytes, up to the first zero byte or `count`, become the link's
  // target; answers the target's length.
  int64_t Write(const void* bytes, size_t count) override;
  bool WriteAt(const void*, size_t, int64_t) override { return false; }
  bool Flush() override { return false; }
  bool CopyFrom(const char*, int) override { return false; }
  // Replaces whatever is at the path with a link to the target.
  bool CreateOnDisk() override;
  int GetType() const override { return HANDLE_SYMLINK; }

  void SetTarget(const qstring& target);
  qstring GetTarget();

 private:
  qstring target_;
};

// An alternate stream "host/name": the content lives in memory while open and
// is written back to the host's attribute on Flush and Close.
class StreamHandle : public SyncHandle {
 public:
  explicit StreamHandle(const qstring& path);
  ~StreamHandle() override;

  bool Seek(int64_t offset) override;
  bool Truncate(int64_t length) override;
  qstring GetName() override;
  int64_t GetModificationTime() override { return -1; }
  int64_t GetSize() override;
  // Writable modes are 1, 6, 7, 9 and 10; 1, 6, 7 and 9 may create the stream.
  bool Open(int mode, bool no_cache = false, uint32_t attributes = FA_NORMAL) override;
  void Close() override;
  int64_t Read(void* buffer, size_t count) override;
  // Beyond the end: false with error 1.
  bool ReadAt(void* buffer, size_t count, int64_t offset) override;
  int64_t Write(const void* bytes, size_t count) override;
  // Beyond the end: false with error 1.
  bool WriteAt(const void* bytes, size_t count, int64_t offset) override;
  // Writes a changed buffer back; false (error kept) when the file system
  // does not take it.
  bool Flush() override;
  bool CopyFrom(const char* path, int type) override;
  bool Delete(bool recursive) override;
  bool DeleteStreams() override { return false; }
  bool CreateOnDisk() override { return false; }
  int GetType() const override { return HANDLE_STREAM; }

  const qstring& GetHostPath() const { return host_; }

 private:
  bool IsWritable() const;
  bool FlushLocked();

  qstring host_;
  qstring name_;
  std::vector<char> buffer_;
  size_t position_ = 0;
  bool dirty_ = false;
};
