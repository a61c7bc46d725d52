// The file entry as its transfer sees it: a copy taken when the transfer is
// made (size, pieces held, hashes, paths, version) together with a reference
// back to the live entry in the folder's tree, which the entry messages
// address. The file index implements it over its own entries; the transfer
// never touches the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/templates.h"
#include "transfer/FileStorage.h"

class SyncFileInfo;

class TorrentEntry {
 public:
  virtual ~TorrentEntry() = default;

  // A copy that refers to the same live entry.
  virtual std::unique_ptr<TorrentEntry> Clone() const = 0;
  // From now on the reference reaches no live entry.
  virtual void DetachLiveEntry() = 0;

  // The full path on disk, and the sync names joined by "/".
  virtual qstring GetPath() const = 0;
  virtual qstring GetLogicalPath() const = 0;
  // The name on disk when it differs from the sync name, else empty.
  virtual qstring GetNameOnDisk() const = 0;
  // ENTRY_FILE, ENTRY_STREAM, ... (SyncFileInfo.h).
  virtual int GetType() const = 0;
  virtual uint64_t GetSize() const = 0;
  virtual uint64_t GetPieceCount() const = 0;
  // The pieces recorded as held: their count and bitfield (bit i in byte
  // i / 8 at bit i % 8, `*length` bytes; bits past it are not held).
  virtual uint64_t GetHaveCount() const = 0;
  virtual const uint8_t* GetHaveBitfield(size_t* length) const = 0;
  // The entry counts as downloaded (every piece is where it belongs).
  virtual bool IsDownloaded() const = 0;
  // A stream whose data is kept in a stream file.
  virtual bool IsStreamInFile() const = 0;
  virtual qstring GetStreamFilePath() const = 0;
  // 20 bytes each: the transfer's key and the hash its metadata must match.
  virtual const uint8_t* GetInfoHash() const = 0;
  virtual const uint8_t* GetFileHash() const = 0;
  // Where the storage finds the bytes.
  virtual StoragePaths GetStoragePaths() const = 0;
  // The object at `info` differs from the version the entry recorded.
  virtual bool IsModifiedOnDisk(const SyncFileInfo& info) const = 0;
  // Version texts for log lines: the recorded one, and that of `info`.
  virtual qstring DescribeVersion() const = 0;
  virtual qstring DescribeVersion(const SyncFileInfo& info) const = 0;
  // Writes the entry's modification time and permissions to `path`.
  virtual bool WriteAttributesTo(const char* path) const = 0;
};
