// The folder's side of its download scheduling: the entries of its tree, the
// availability table, the transfer objects of the process's session that
// belong to it, its tasks and its listeners, as the scheduling asks for
// them. One per folder, made with the folder; sync thread, core lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "foundation/templates.h"
#include "sync/DownloadScheduler.h"

class ScheduledTask;
class SyncFolder;
class TorrentFile;

class SyncFolderDownloads : public DownloadSchedulerHost {
 public:
  explicit SyncFolderDownloads(SyncFolder& folder);
  ~SyncFolderDownloads() override;

  DownloadScheduler& decisions() { return decisions_; }
  // The item of a live entry.
  static DownloadItem ItemOf(SyncFileEntry* entry);

  uint16_t LogId() const override;
  bool FilesBusy() const override;
  bool CanDownload() const override;
  SessionTransfers CountSessionTransfers() const override;
  bool IsMaster() const override;
  bool IsServiceFolder() const override;
  bool ForEachWanted(WantedPlace& place, const std::function<bool(const DownloadItem&)>& take) override;
  bool Exists(const DownloadItem& item) const override;
  const char* PathOf(const DownloadItem& item) const override;
  uint64_t SizeOf(const DownloadItem& item) const override;
  bool HasDownloadError(const DownloadItem& item) const override;
  void SetDownloadError(const DownloadItem& item) override;
  void ClearDownloadError(const DownloadItem& item) override;
  void ClearDownloadErrors() override;
  uint64_t VersionOf(const DownloadItem& item) const override;
  bool ScannerPending() const override;
  bool SamePathInTransfer(const DownloadItem& item) const override;
  bool InArchive(const DownloadItem& item) const override;
  DownloadTransfer* FindTransfer(const DownloadItem& item) override;
  DownloadTransfer* MakeTransfer(const DownloadItem& item) override;
  std::vector<std::pair<DownloadItem, DownloadTransfer*>> FolderTransfers() override;
  void UnloadTransfer(DownloadTransfer* transfer) override;
  void Listen(DownloadTransfer* transfer) override;
  bool PeerCanGive(const SyncPeer& peer, const DownloadItem& item) const override;
  bool StillWanted(const SyncPeer& peer, const DownloadItem& item) const override;
  uint64_t BytesExpected(const SyncPeer& peer, uint32_t number) const override;
  bool UpdateHavePieces(const DownloadItem& item, DownloadTransfer* transfer) override;
  void OnEntryStateChanged(const DownloadItem& item) override;
  void ReportTransferError(const DownloadItem& item, DownloadTransfer* transfer) override;
  void ReportDownloadError(const DownloadItem& item, const char* text) override;
  void Schedule(const char* task, const char* reason) override;
  void ScheduleNow(const char* task, const char* reason) override;
  uint64_t FreeBytes() const override;
  int32_t GetFolderError() const override;
  void SetFolderError(int32_t code) override;
  void RaiseDiskFull() override;
  void RaiseFileTooLarge(const DownloadItem& item) override;
  int64_t ResetFileErrorInterval() const override;

  // The live entry of a transfer of this folder, when it still has one.
  SyncFileEntry* EntryOf(const TorrentFile* transfer) const;

 private:
  class TransferView;
  // The view of a transfer of the session. A view holds only the transfer's
  // address, so one kept past its transfer is harmless until the folder's
  // next listing of its transfers drops it.
  DownloadTransfer* ViewOf(TorrentFile* transfer);
  // The folder's task of that name (null for another name).
  std::shared_ptr<ScheduledTask> TaskNamed(const char* task) const;
  // The live entry of the item (null when it changed or went).
  SyncFileEntry* Live(const DownloadItem& item) const;

  SyncFolder& folder_;
  DownloadScheduler decisions_;
  std::map<TorrentFile*, std::unique_ptr<TransferView>> views_;
  // The entries offered by number, for the bytes in flight.
  std::map<uint32_t, DownloadItem> items_;
  mutable qstring path_;
};
