// Where the bytes of one transferred file live: the entry's own file, the
// places a download uses instead (suffix, part, temporary and old files), the
// piece geometry, and the one handle the transfer jobs read, write and hash
// through. The handle opens lazily on the disk I/O thread, in the mode the
// job needs, beneath the folder root, and never for writing the entry's own
// file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"
#include "platform/OppLock.h"
#include "transfer/PartFile.h"
#include "transfer/SyncHandle.h"

class TorrentJob;

// The paths of an entry, as its transfer hands them to the storage. Every
// path lies below `root`.
struct StoragePaths {
  qstring root;    // the folder root
  qstring entry;   // the entry's own file, or the file holding its stream
  qstring suffix;  // the own file with the placeholder extension
  qstring part;    // root + "/.sync/" + hash name + ".SyncPart"
  qstring temp;    // ... + ".SyncTemp"
  qstring old;     // ... + ".SyncOld"
  // HANDLE_FILE, or HANDLE_STREAM for a stream held in its host's attributes.
  int handle_kind = HANDLE_FILE;
};

// What a storage asks of the transfer that owns it.
class FileStorageOwner {
 public:
  // A close job of QueueClose has finished (network thread).
  virtual void OnCloseHandlesCompleted(TorrentJob* job) = 0;
  // Writes the entry's modification time and permissions to `path`.
  virtual bool WriteEntryAttributesTo(const char* path) = 0;

 protected:
  ~FileStorageOwner() = default;
};

class FileStorage : public OppLockListener {
 public:
  // Job kinds that open the handle.
  enum HandleUse : uint32_t { kRead = 0, kWrite = 1, kHashOne = 2, kHash = 3 };
  // Error cell value of a file longer than the process may write.
  static constexpr int kFileTooLarge = 223;

  explicit FileStorage(FileStorageOwner* owner);
  virtual ~FileStorage();
  FileStorage(const FileStorage&) = delete;
  FileStorage& operator=(const FileStorage&) = delete;

  // Takes the entry's paths and the file length (from the metadata); the
  // handle is made anew on the entry path and the part file is reset.
  void Init(const StoragePaths& paths, uint64_t length);
  void SetPieceInfo(uint32_t piece_count, uint32_t piece_size);
  // The size of piece n: the rest of the file for the last piece.
  uint64_t GetPieceSize(uint64_t n) const;
  // A storage holds one file.
  uint32_t GetFileIndex(uint64_t) const { return 0; }
  // Directs the handle to another path (the suffix or temporary path) for
  // the downloads that write there. Before Init: a fatal error.
  void SetHandlePath(const qstring& path);

  // The handle opened for a job of kind `use` (disk I/O thread), opened or
  // reopened as needed; when it cannot be opened it is returned closed and
  // *error says why. Null before Init.
  SyncHandle* GetHandle(uint32_t use, int* error);
  // Closes the handle and the part file; releases the lock.
  void CloseHandles();

  // Disk jobs (and other holders) that still refer to the storage.
  void AddPendingJob();
  void ReleasePendingJob();
  int32_t pending_jobs() const { return pending_.load(); }
  // Queues a close job whose completion goes to the owner.
  void QueueClose();

  // Whether the pieces set in `bitfield` (bit i = bit i % 8 of byte i / 8)
  // can be on disk: the part file exists, or the suffix file is missing or
  // long enough.
  bool HasDataFor(const uint8_t* bitfield, size_t bitfield_bytes, uint64_t piece_size) const;
  // Through the owner; false without one.
  bool WriteEntryAttributes(const char* path);
  // The lock on the own file was broken: the handle closes.
  void OnLockBroken() override;

  // Orders storages and tells them apart for as long as the process runs.
  uint64_t identity() const { return identity_; }
  // Set by the transfer when it is removed: further reads, writes and hashes
  // end with result 2.
  void SetClosed() { closed_.store(true); }
  bool IsClosed() const { return closed_.load(); }
  // Set by the download set-up; never cleared.
  void SetPartFileMode() { flags_.fetch_or(kPartFileMode); }
  bool IsPartFileMode() const { return (flags_.load() & kPartFileMode) != 0; }

  FileStorageOwner* owner() const { return owner_; }
  const StoragePaths& paths() const { return paths_; }
  uint64_t length() const { return length_; }
  uint32_t piece_count() const { return piece_count_; }
  uint32_t piece_size() const { return piece_size_; }
  PartFile& part_file() { return part_file_; }
  const SyncHandlePtr& handle() const { return handle_; }
  // Held while the handle is open on the own file.
  const std::shared_ptr<OppLock>& opp_lock() const { return lock_; }

 protected:
  // The handle on `path` of the storage's kind, opened beneath the root.
  virtual SyncHandlePtr MakeHandle(const qstring& path);

 private:
  static constexpr uint32_t kOpenedForWrite = 1;
  static constexpr uint32_t kPartFileMode = 2;

  FileStorageOwner* owner_;
  const uint64_t identity_;
  StoragePaths paths_;
  std::atomic<int32_t> pending_{0};
  std::atomic<bool> closed_{false};
  PartFile part_file_;
  uint32_t piece_count_ = 0;
  uint32_t piece_size_ = 0;
  int handle_kind_ = 0;  // 0 until Init
  SyncHandlePtr handle_;
  std::shared_ptr<OppLock> lock_;
  uint64_t length_ = 0;
  std::atomic<uint32_t> flags_{0};
  int64_t last_check_;
};
