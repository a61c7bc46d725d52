// The entry copy a transfer keeps, over the file index's own entries: a
// detached copy of the entry taken when the transfer is made, and the
// checked reference to the live entry in the folder's tree that the
// transfer's entry messages are addressed to.
#pragma once

#include <atomic>
#include <memory>

#include "files/SyncFileEntry.h"
#include "transfer/TorrentEntry.h"

class EntryTorrentCopy : public TorrentEntry {
 public:
  // On the sync thread with the core lock held (the reference is set here).
  explicit EntryTorrentCopy(SyncFileEntry* live);
  EntryTorrentCopy(const EntryTorrentCopy& other);

  // The live entry while the reference still holds and the transfer was not
  // removed, else null (sync thread, core lock held).
  SyncFileEntry* GetLiveEntry() const;
  const SyncFileEntry& copy() const { return copy_; }

  std::unique_ptr<TorrentEntry> Clone() const override;
  // Any thread: only marks the reference dead (it is read under the core
  // lock, which the network thread may not take).
  void DetachLiveEntry() override { detached_.store(true); }
  qstring GetPath() const override { return copy_.GetPath(); }
  qstring GetLogicalPath() const override { return copy_.GetLogicalPath(); }
  qstring GetNameOnDisk() const override;
  int GetType() const override { return copy_.GetType(); }
  uint64_t GetSize() const override { return copy_.GetSize(); }
  uint64_t GetPieceCount() const override { return copy_.GetPieceCount(); }
  uint64_t GetHaveCount() const override { return copy_.GetHaveCount(); }
  const uint8_t* GetHaveBitfield(size_t* length) const override;
  bool IsDownloaded() const override { return copy_.IsDownloaded(); }
  bool IsStreamInFile() const override { return copy_.HasFlag(SyncFileEntry::kStreamInFile); }
  qstring GetStreamFilePath() const override { return copy_.GetStreamFilePath(); }
  const uint8_t* GetInfoHash() const override { return copy_.GetInfoHash(); }
  const uint8_t* GetFileHash() const override { return copy_.GetFileHash(); }
  StoragePaths GetStoragePaths() const override;
  bool IsModifiedOnDisk(const SyncFileInfo& info) const override { return copy_.IsModifiedOnDisk(info); }
  qstring DescribeVersion() const override;
  qstring DescribeVersion(const SyncFileInfo& info) const override;
  bool WriteAttributesTo(const char* path) const override;

 private:
  // Writing attributes to a path reads the copy only, but the entry's call
  // may drop its placeholder record, so the copy is mutable.
  mutable SyncFileEntry copy_;
  SyncFileEntryRef ref_;
  std::atomic<bool> detached_{false};
};
