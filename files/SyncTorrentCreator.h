// Cutting a local file (or an alternate stream) into pieces and hashing them:
// the piece size, the SHA-1 of every piece, the bencoded metadata and the
// content hash under which the file is transferred, and for a folder with an
// encrypted view also the hashes of the pieces as they look encrypted.
// Hashing is abandoned when the file's lock breaks, a read fails, or its size
// or modification time changes before the end. A file of more than one read
// block is hashed by a few worker threads at once, each reading whole blocks
// at their own offsets; the results are the same as block by block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/templates.h"
#include "platform/OppLock.h"
#include "transfer/SyncHandle.h"

class FolderKey;

class SyncTorrentCreator : public OppLockListener {
 public:
  static constexpr int64_t kMinPieceSize = 0x8000;    // 32 KiB
  static constexpr int64_t kMaxPieceSize = 0x200000;  // 2 MiB
  static constexpr size_t kReadSize = 0x200000;       // 2 MiB, a multiple of every piece size

  // The smallest power of two of at least 32 KiB above size / 1024, at most 2 MiB.
  static int64_t PieceSizeFor(int64_t file_size);

  // Nothing is opened yet. `file_size` is the size the index knows; the file
  // is read through a handle of the file (or stream) kind.
  SyncTorrentCreator(const qstring& path, int64_t file_size, std::shared_ptr<FolderKey> key, bool is_stream);
  // The same over a handle the caller made.
  SyncTorrentCreator(SyncHandlePtr handle, int64_t file_size, std::shared_ptr<FolderKey> key);
  ~SyncTorrentCreator() override;
  SyncTorrentCreator(const SyncTorrentCreator&) = delete;
  SyncTorrentCreator& operator=(const SyncTorrentCreator&) = delete;

  // Threads that hash a file (not a stream) of more than one read block;
  // 1 reads and hashes on the calling thread, block by block. Before Open.
  void SetHashThreads(int threads) { threads_ = threads < 1 ? 1 : threads; }
  // Half the processors, at most 4.
  static int DefaultHashThreads();

  // Takes the lock (files only) and opens the file; an empty file fails.
  bool Open();
  // The same for a file whose modification time the caller has just looked
  // up through the same path (the handle's own look-up would repeat it).
  bool Open(int64_t modification_time);
  // Block by block: reads and hashes the next block. With worker threads:
  // waits a short while for them (the caller's thread is never held long).
  // True while more is to come; false at the end or on failure (see Finish).
  bool HashNextPieces();
  // Checks that the whole file was read unchanged and builds the metadata and
  // the content hash; true when the results are valid.
  bool Finish();
  // The lock broke: the file is closed at once and hashing ends at the next read.
  void OnLockBroken() override;

  int64_t GetFileSize() const { return file_size_; }
  int64_t GetPieceSize() const { return piece_size_; }
  int64_t GetPieceCount() const { return piece_count_; }
  const Vector<uint8_t>& GetPieceHashes() const { return piece_hashes_; }
  // Empty unless the folder has an encrypted view.
  const Vector<uint8_t>& GetEncryptedPieceHashes() const { return encrypted_piece_hashes_; }
  const Vector<uint8_t>& GetMetadata() const { return metadata_; }
  const uint8_t* GetContentHash() const { return content_hash_; }

 private:
  struct Workers;

  // The folder's content key when it has an encrypted view.
  bool GetContentKey(uint8_t key[16]) const;
  // Hashes piece `index` (and its encrypted form with a key) into its slots.
  bool HashPiece(int64_t index, uint8_t* bytes, size_t length, const uint8_t* key);
  // Hashes the whole pieces of `length` bytes read at `offset`.
  bool HashBlock(int64_t offset, uint8_t* bytes, int64_t length, const uint8_t* key);
  bool StartWorkers();
  // The workers' part of HashNextPieces.
  bool AwaitWorkers();
  // Ends and joins the workers (nothing when none run).
  void StopWorkers();
  static void* WorkerMain(void* creator);
  void WorkerLoop();

  bool aborted_ = false;
  int64_t piece_size_ = 0;
  int64_t piece_count_ = 0;
  int64_t file_size_ = 0;
  uint8_t content_hash_[20] = {};
  Vector<uint8_t> piece_hashes_;
  Vector<uint8_t> encrypted_piece_hashes_;
  Vector<uint8_t> metadata_;
  Vector<uint8_t> buffer_;
  int64_t mtime_at_open_ = -1;
  int64_t bytes_read_ = 0;
  int threads_ = DefaultHashThreads();
  std::unique_ptr<Workers> workers_;
  std::shared_ptr<FolderKey> key_;
  // The folder's content key when it has an encrypted view, taken at Open.
  bool has_content_key_ = false;
  uint8_t content_key_[16] = {};
  SyncHandlePtr handle_;
  std::shared_ptr<OppLock> lock_;
};
