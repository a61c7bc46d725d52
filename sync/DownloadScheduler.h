// Which files a folder fetches from which peer: the want queue of each peer,
// the start of transfers within the per-peer and session limits, the review
// of the folder's transfers every second, failed downloads blocked per peer
// until they expire, a file whose download failed tried again after a wait
// that grows with each failure, and the stop and resume of a folder whose
// disk is full.
// The folder supplies its entries, transfers and tasks through a host; the
// decisions are made here. Runs on the sync thread under the core lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "files/SyncFileEntry.h"
#include "foundation/templates.h"
#include "sync/PeerID.h"

class SyncPeer;

// One file the folder may fetch: the entry's identity (never read here), its
// number in the peers' sets of files in transfer, and the checked reference
// through which the folder finds it again.
struct DownloadItem {
  const SyncFileEntry* entry = nullptr;
  uint32_t number = 0;
  SyncFileEntryRef ref;
  bool operator==(const DownloadItem& other) const { return entry == other.entry && number == other.number; }
};

// Where a peer's look for wanted entries stopped, so that the next look goes
// on from there instead of from the start of the tree; only the host reads
// it, and one it no longer trusts starts over.
struct WantedPlace {
  const void* at = nullptr;
  uint64_t stamp = 0;
};

// What the scheduling sees of a transfer object.
class DownloadTransfer {
 public:
  // States of a transfer object.
  enum : int32_t { kLoaded = 1, kMetadata = 2, kRecheck = 3, kDownload = 4, kPostDownload = 5, kSeed = 6 };
  // Errors the folder handles itself.
  static constexpr int kDiskFull = 28;
  static constexpr int kTooLarge = 223;

  virtual ~DownloadTransfer() = default;
  virtual int32_t State() const = 0;
  virtual int Error() const = 0;
  // It holds its metadata and every piece.
  virtual bool HoldsEverything() const = 0;
  virtual bool HasConnections() const = 0;
  virtual uint64_t PieceCount() const = 0;
  virtual bool PendingDelete() const = 0;
  // Bytes it still has to write.
  virtual uint64_t BytesToWrite() const = 0;
  // Refreshes its state; true when it has been idle long enough to unload.
  virtual bool RefreshAndCheckIdle() = 0;
  // Asks it to open a connection to the peer; false when refused.
  virtual bool ConnectTo(SyncPeer& peer) = 0;
};

// What the folder supplies.
class DownloadSchedulerHost {
 public:
  virtual ~DownloadSchedulerHost() = default;
  virtual uint16_t LogId() const = 0;
  // The files controller is running a batch of jobs.
  virtual bool FilesBusy() const = 0;
  // The folder may download and its files controller has no error.
  virtual bool CanDownload() const = 0;
  // Transfer objects in the process's session, of every folder, not
  // counting those already removed (they only wait for their last close);
  // `finishing` of them hold their content and wait only for their
  // post-download work.
  struct SessionTransfers {
    size_t all = 0;
    size_t finishing = 0;
  };
  virtual SessionTransfers CountSessionTransfers() const = 0;
  // The master folder may go further than the others.
  virtual bool IsMaster() const = 0;
  virtual bool IsServiceFolder() const = 0;
  // Offers `take` the entries wanted for download and not complete here, in
  // tree order, going on after `place` and from the start again past the
  // end, until `take` answers false or every entry has been offered once;
  // `place` is left at the last entry offered. True when the look went
  // round the whole tree.
  virtual bool ForEachWanted(WantedPlace& place, const std::function<bool(const DownloadItem&)>& take) = 0;
  virtual bool Exists(const DownloadItem& item) const = 0;
  virtual const char* PathOf(const DownloadItem& item) const = 0;
  virtual uint64_t SizeOf(const DownloadItem& item) const = 0;
  virtual bool HasDownloadError(const DownloadItem& item) const = 0;
  virtual void SetDownloadError(const DownloadItem& item) = 0;
  virtual void ClearDownloadError(const DownloadItem& item) = 0;
  virtual void ClearDownloadErrors() = 0;
  // A value that changes with the file's version (its content, size and
  // time).
  virtual uint64_t VersionOf(const DownloadItem& item) const = 0;
  // The scanner holds changes not yet processed below the folder.
  virtual bool ScannerPending() const = 0;
  // Another transfer's entry has the same path on disk.
  virtual bool SamePathInTransfer(const DownloadItem& item) const = 0;
  // A plain file whose content the folder's archive holds.
  virtual bool InArchive(const DownloadItem& item) const = 0;
  virtual DownloadTransfer* FindTransfer(const DownloadItem& item) = 0;
  // The files controller makes or loads the transfer; null on failure.
  virtual DownloadTransfer* MakeTransfer(const DownloadItem& item) = 0;
  // The folder's transfers, from the end of the session's list.
  virtual std::vector<std::pair<DownloadItem, DownloadTransfer*>> FolderTransfers() = 0;
  virtual void UnloadTransfer(DownloadTransfer* transfer) = 0;
  // The folder listens to the transfer's traffic.
  virtual void Listen(DownloadTransfer* transfer) = 0;
  // The peer holds pieces of the entry that this device lacks.
  virtual bool PeerCanGive(const SyncPeer& peer, const DownloadItem& item) const = 0;
  // Still worth starting with the peer: it exists, the peer can give pieces,
  // it is not complete here, it is wanted, its download-error flag is clear.
  virtual bool StillWanted(const SyncPeer& peer, const DownloadItem& item) const = 0;
  // Size × pieces still to get from the peer / piece count.
  virtual uint64_t BytesExpected(const SyncPeer& peer, uint32_t number) const = 0;
  // The entry's have-pieces from the transfer; true when they changed.
  virtual bool UpdateHavePieces(const DownloadItem& item, DownloadTransfer* transfer) = 0;
  virtual void OnEntryStateChanged(const DownloadItem& item) = 0;
  virtual void ReportTransferError(const DownloadItem& item, DownloadTransfer* transfer) = 0;
  // The same for a download that failed after its transfer: `text` says why.
  virtual void ReportDownloadError(const DownloadItem& item, const char* text) = 0;
  virtual void Schedule(const char* task, const char* reason) = 0;
  // The same on the sync thread's next turn, whenever the task last ran.
  virtual void ScheduleNow(const char* task, const char* reason) { Schedule(task, reason); }
  // Free bytes of the volume that holds the folder.
  virtual uint64_t FreeBytes() const = 0;
  virtual int32_t GetFolderError() const = 0;
  virtual void SetFolderError(int32_t code) = 0;
  virtual void RaiseDiskFull() = 0;
  virtual void RaiseFileTooLarge(const DownloadItem& item) = 0;
  // Seconds after which a failed download is tried again with a peer.
  virtual int64_t ResetFileErrorInterval() const = 0;
};

class DownloadScheduler {
 public:
  // Transfer objects a folder may add to the session (more for the master).
  static constexpr size_t kTransferLimit = 100;
  static constexpr size_t kMasterTransferLimit = 200;
  // A want queue stops filling once it holds more than this. Files stay in
  // it from one run to the next (checked again when they start), and a run
  // tops it up from where the peer's last look stopped, so a run costs about
  // what it hands out, not a walk of the whole tree.
  static constexpr size_t kWantQueueFill = 100;
  // Seconds between free-space readings while the disk is full.
  static constexpr int64_t kDiskCheckSeconds = 60;
  // A file whose download failed waits this long before it is tried again,
  // twice as long after each further failure, at most the longest wait. A
  // new version of the file, a change of a folder above it and its
  // download's success start it afresh.
  static constexpr int64_t kFirstRetrySeconds = 5;
  static constexpr int64_t kLongestRetrySeconds = 300;
  // The folder error while the disk is full.
  static constexpr int32_t kDiskFullError = 102;

  explicit DownloadScheduler(DownloadSchedulerHost& host) : host_(host) {}

  // Builds every peer's want queue and starts transfers (the task
  // "ConnectMorePeers").
  void ConnectMorePeers(const std::vector<std::shared_ptr<SyncPeer>>& peers);
  // Starts transfers from the peer's want queue; true when one was started
  // or found running.
  bool ConnectFilesToPeer(SyncPeer& peer);
  // A connection of one of the folder's transfers ended.
  void OnPeerDisconnected(const DownloadItem& item, SyncPeer* peer, bool failed, const char* reason);
  // The file's transfer served its last connection: it is unloaded now, as
  // the next second's look would, when it holds the whole file, has no error
  // and no connection, and is idle.
  void UnloadIfIdleSeed(const DownloadItem& item);
  // Once a second: have-pieces, errors and idle transfers.
  void UnloadInactiveTorrents(const std::vector<std::shared_ptr<SyncPeer>>& peers);
  // Clears the download-error flag of every file but those still waiting
  // to be tried again.
  void ResetFileError();
  // A finished download could not be put in place: reported like a failed
  // transfer, and the file waits before it is tried again.
  void OnDownloadFailed(const DownloadItem& item, const char* text);
  // The file was received: a later failure waits the first wait again.
  void ForgetFailures(const DownloadItem& item);
  // A folder at `path` changed on disk: the files below it that wait are
  // tried now.
  void ForgetFailuresBelow(const char* path);
  // False while a peer still has failed downloads to expire.
  bool ExpireFailedDownloads(const std::vector<std::shared_ptr<SyncPeer>>& peers);
  void CheckDiskSpace();
  void ForgetTooLargeEntry();
  void OnDiskFull(const DownloadItem& item, DownloadTransfer* transfer,
                  const std::vector<std::shared_ptr<SyncPeer>>& peers);
  void OnFileTooLarge(const DownloadItem& item, uint64_t size);

  // A peer left the folder: its queue goes.
  void ForgetPeer(const PeerID& peer) { wants_.erase(peer); }
  const std::vector<DownloadItem>* WantQueue(const PeerID& peer) const;
  bool IsDiskFull() const { return disk_full_entry_.entry != nullptr; }
  // The last run found the session full: only transfers already loaded take
  // a peer until a run finds room.
  bool SessionFull() const { return session_full_; }
  uint64_t DiskFullNeeded() const { return disk_full_needed_; }
  bool HasTooLargeEntry() const { return too_large_entry_.entry != nullptr; }
  uint64_t TooLargeSize() const { return too_large_size_; }

 private:
  // What a peer is offered: its queue, where its look stopped, and whether
  // that look went round the whole tree without filling the queue.
  struct PeerWants {
    std::vector<DownloadItem> queue;
    WantedPlace place;
    bool exhausted = false;
  };
  // Puts the folder's transfers without a connection at the front of the
  // queues (the session is full), or tops the queues up from the wanted
  // entries.
  void OfferUnconnectedTransfers(const std::vector<std::shared_ptr<SyncPeer>>& peers);
  void FillFromWanted(SyncPeer& peer, PeerWants& wants, bool* reset_scheduled);
  // The peer may be asked for the file now.
  bool Admissible(SyncPeer& peer, const DownloadItem& item) const;
  // Recomputes the bytes in flight and the peer's limit.
  void UpdateBytesInFlight(SyncPeer& peer);
  // A failed file (flagged and reported by the caller) counts one failure
  // more, and its next try is put off by the wait that count gives.
  void NoteFailure(const DownloadItem& item);
  // The file waits to be tried again.
  bool Waiting(const DownloadItem& item) const;
  // Once a second: files whose wait is over, or whose version changed, are
  // tried again.
  void RetryFailedFiles();
  template <typename... A>
  void Log(const char* fmt, const A&... args) const;
  template <typename... A>
  void PeerLog(const SyncPeer& peer, const char* fmt, const A&... args) const;

  // A failed file's count of failures in a row and when it is tried again.
  struct Retry {
    DownloadItem item;
    uint64_t version = 0;
    int failures = 0;
    int64_t due = 0;
  };

  DownloadSchedulerHost& host_;
  std::map<PeerID, PeerWants> wants_;
  // By the files' numbers; one for each file that failed and has not been
  // received since.
  std::map<uint32_t, Retry> retries_;
  bool session_full_ = false;
  DownloadItem disk_full_entry_;
  uint64_t disk_full_needed_ = 0;
  int64_t disk_full_check_time_ = 0;
  DownloadItem too_large_entry_;
  uint64_t too_large_size_ = 0;
};
