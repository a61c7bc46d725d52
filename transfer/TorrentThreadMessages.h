// The messages that carry a transfer's results from the network thread to
// the sync thread: store received metadata, delete a removed transfer, and
// three messages for the files controller's job queue (look at a file that
// changed on disk, forget an entry's held pieces, hand over a finished
// download). Each copies what it needs, so the transfer may change or go
// before it runs.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/templates.h"
#include "runtime/SyncThreadMessage.h"

class TorrentEntry;
class TorrentFile;
class TorrentFilesController;

// Stores metadata that peers delivered and that passed its checks, unless
// the folder's files controller is gone by then.
class SyncTorrentMetaReceivedThreadMessage : public SyncThreadMessage {
 public:
  SyncTorrentMetaReceivedThreadMessage(std::weak_ptr<TorrentFilesController> controller, const TorrentEntry& entry,
                                       const Vector<uint8_t>& metadata);
  ~SyncTorrentMetaReceivedThreadMessage() override;
  void Execute() override;

 private:
  std::weak_ptr<TorrentFilesController> controller_;
  std::unique_ptr<TorrentEntry> entry_;
  Vector<uint8_t> metadata_;
};

// Destroys a removed transfer once nothing refers to it any more. A message
// dropped unexecuted leaves the transfer undeleted.
class DeleteTorrentFileMessage : public SyncThreadMessage {
 public:
  explicit DeleteTorrentFileMessage(TorrentFile* transfer) : transfer_(transfer) {}
  void Execute() override;

 private:
  TorrentFile* transfer_;
};

// The live entry an entry message works on, with its files controller. The
// controller resolves the message's reference on the sync thread (a message
// whose entry is gone never runs) and passes this to Execute.
class TorrentEntryTarget {
 public:
  // The entry's name on disk when it differs from its sync name, else empty.
  virtual qstring GetNameOnDisk() const = 0;
  // Empty: the name on disk is the sync name again.
  virtual void SetNameOnDisk(const char* name) = 0;
  // The flag that asks for a rescan of a file whose stored metadata is bad.
  virtual void SetChangedOnDiskFlag() = 0;
  // Reports the entry's path to the folder scanner as changed.
  virtual void NotifyFileChange() = 0;
  // The entry holds no piece any more; the folder hears of it when that changed.
  virtual void ResetHavePieces() = 0;
  // Queues the post-download jobs of a finished download.
  virtual void OnTorrentFinished(const TorrentEntry& copy, TorrentFile* transfer, int download_type) = 0;

 protected:
  ~TorrentEntryTarget() = default;
};

// A message for the files controller's job queue, addressed to the entry of
// its copy (path: the copy's logical path).
class TorrentEntryMessage {
 public:
  virtual ~TorrentEntryMessage();
  TorrentEntryMessage(const TorrentEntryMessage&) = delete;
  TorrentEntryMessage& operator=(const TorrentEntryMessage&) = delete;

  virtual const char* GetName() const = 0;
  // 2 runs before 1 and 0 in the controller's queue.
  virtual int GetPriority() const = 0;
  // On the sync thread, with the core lock held.
  virtual void Execute(TorrentEntryTarget& target) = 0;

  const qstring& path() const { return path_; }
  // The copy, with the reference to the live entry.
  const TorrentEntry& entry() const { return *entry_; }

 protected:
  explicit TorrentEntryMessage(const TorrentEntry& entry);
  // Gives the live entry the copy's name on disk when they differ.
  void RestoreNameOnDisk(TorrentEntryTarget& target) const;

  qstring path_;
  std::unique_ptr<TorrentEntry> entry_;
};

// The entry's own file no longer matches the entry (flag 0), or a piece of a
// file served in place failed its check (flag 1): the file is looked at again.
class EntryChangedOnDiskMessage : public TorrentEntryMessage {
 public:
  EntryChangedOnDiskMessage(const TorrentEntry& entry, bool flag) : TorrentEntryMessage(entry), flag_(flag) {}
  const char* GetName() const override { return "EntryChangedOnDiskMessage"; }
  int GetPriority() const override { return 0; }
  void Execute(TorrentEntryTarget& target) override;
  bool flag() const { return flag_; }

 private:
  bool flag_;
};

// The pieces the entry records cannot be trusted: it holds none any more.
class SyncResetHavePiecesThreadMessage : public TorrentEntryMessage {
 public:
  explicit SyncResetHavePiecesThreadMessage(const TorrentEntry& entry) : TorrentEntryMessage(entry) {}
  const char* GetName() const override { return "SyncResetHavePiecesThreadMessage"; }
  int GetPriority() const override { return 2; }
  void Execute(TorrentEntryTarget& target) override;
};

// Hands a finished download to the post-download jobs. From construction to
// destruction it holds one pending-job count of the transfer's storage, so
// the transfer is not deleted before the controller has taken the file over.
class SyncTorrentFinishThreadMessage : public TorrentEntryMessage {
 public:
  SyncTorrentFinishThreadMessage(const TorrentEntry& entry, int download_type, TorrentFile* transfer);
  // Under the network lock: gives the count back and lets the transfer go
  // when nothing else holds it.
  ~SyncTorrentFinishThreadMessage() override;
  const char* GetName() const override { return "SyncTorrentFinishThreadMessage"; }
  int GetPriority() const override { return 2; }
  void Execute(TorrentEntryTarget& target) override;

  int download_type() const { return download_type_; }
  TorrentFile* transfer() const { return transfer_; }

 private:
  int download_type_;
  TorrentFile* transfer_;
};
