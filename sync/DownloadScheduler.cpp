// The folder's download scheduling (see DownloadScheduler.h).
#include "sync/DownloadScheduler.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "sync/SyncPeer.h"

namespace {

// Category of the folder's log lines.
constexpr uint32_t kDownloadsLogMask = 0x8000;

// A transfer with more pieces than this may take one more peer even while
// it has connections.
constexpr uint64_t kSharedTransferPieces = 7;

}  // namespace

template <typename... A>
void DownloadScheduler::Log(const char* fmt, const A&... args) const {
  if (!log_info_wanted(kDownloadsLogMask)) return;
  qstring line("SF[%04X]: ");
  line += fmt;
  log_info(kDownloadsLogMask, line.c_str(), host_.LogId(), args...);
}

template <typename... A>
void DownloadScheduler::PeerLog(const SyncPeer& peer, const char* fmt, const A&... args) const {
  if (!log_info_wanted(kDownloadsLogMask)) return;
  qstring line("SF[%04X] [%04X]: ");
  line += fmt;
  log_info(kDownloadsLogMask, line.c_str(), host_.LogId(), peer.GetId().GetShortId(), args...);
}

const std::vector<DownloadItem>* DownloadScheduler::WantQueue(const PeerID& peer) const {
  auto it = wants_.find(peer);
  return it == wants_.end() ? nullptr : &it->second.queue;
}

bool DownloadScheduler::Admissible(SyncPeer& peer, const DownloadItem& item) const {
  if (!host_.PeerCanGive(peer, item)) return false;
  if (peer.HasTransfer(item.number)) {
    PeerLog(peer, "Won't connect file \"%s\", already connected", host_.PathOf(item));
    return false;
  }
  if (peer.IsDownloadBlocked(item.entry)) {
    PeerLog(peer, "Won't connect file \"%s\", in failed downloads", host_.PathOf(item));
    return false;
  }
  return true;
}

void DownloadScheduler::OfferUnconnectedTransfers(const std::vector<std::shared_ptr<SyncPeer>>& peers) {
  // At the limit no new file starts, but the folder's transfers that have
  // lost their peers are still offered, ahead of the files that wait.
  std::vector<DownloadItem> offered;
  for (auto& [item, transfer] : host_.FolderTransfers())
    if (!transfer->HasConnections()) offered.push_back(item);
  for (size_t i = peers.size(); i-- > 0;) {
    SyncPeer& peer = *peers[i];
    if (!peer.HasAddress()) continue;
    PeerWants& wants = wants_[peer.GetId()];
    std::vector<DownloadItem> front;
    for (const DownloadItem& item : offered) {
      if (front.size() > kWantQueueFill) break;
      if (!Admissible(peer, item)) continue;
      std::erase(wants.queue, item);
      front.push_back(item);
    }
    wants.queue.insert(wants.queue.begin(), front.begin(), front.end());
  }
}

void DownloadScheduler::FillFromWanted(SyncPeer& peer, PeerWants& wants, bool* reset_scheduled) {
  std::vector<DownloadItem>& queue = wants.queue;
  auto schedule_reset = [&] {
    if (!*reset_scheduled) host_.Schedule("ResetFileError", "ConnectMorePeers");
    *reset_scheduled = true;
  };
  // What is still queued is looked at again: it may have started with the
  // peer, failed or gone since.
  std::erase_if(queue, [&](const DownloadItem& item) {
    if (!host_.HasDownloadError(item)) return !Admissible(peer, item);
    if (!Waiting(item)) schedule_reset();
    return true;
  });
  wants.exhausted = false;
  if (queue.size() > kWantQueueFill) return;
  std::unordered_set<uint32_t> queued;
  for (const DownloadItem& item : queue) queued.insert(item.number);
  const bool scanner_pending = host_.ScannerPending();
  const bool round = host_.ForEachWanted(wants.place, [&](const DownloadItem& item) {
    if (host_.HasDownloadError(item)) {
      if (!Waiting(item)) schedule_reset();
      return true;
    }
    // A file the scanner may be about to report under another name is not
    // fetched twice.
    if (scanner_pending && host_.SamePathInTransfer(item)) host_.SetDownloadError(item);
    if (host_.InArchive(item) && !host_.FindTransfer(item)) {
      Log("Found file \"%s\" in trash, will try to load torrent", host_.PathOf(item));
      // The transfer takes the content from the archive instead of a peer.
      if (host_.MakeTransfer(item)) {
        Log("Loaded torrent for file \"%s\", file will be moved from trash", host_.PathOf(item));
        return true;
      }
    }
    if (queued.count(item.number) || !Admissible(peer, item)) return true;
    queue.push_back(item);
    queued.insert(item.number);
    return queue.size() <= kWantQueueFill;
  });
  wants.exhausted = round && queue.size() <= kWantQueueFill;
}

void DownloadScheduler::ConnectMorePeers(const std::vector<std::shared_ptr<SyncPeer>>& peers) {
  if (host_.FilesBusy()) {
    Log("Not loading torrents - fc is busy");
    host_.Schedule("ConnectMorePeers", "ConnectMorePeers - FC busy");
    return;
  }
  if (!host_.CanDownload()) {
    Log("Not loading torrents - sync is paused or fc error");
    host_.Schedule("ConnectMorePeers", "ConnectMorePeers - sync is paused or fc error");
    return;
  }
  const size_t limit = host_.IsMaster() ? kMasterTransferLimit : kTransferLimit;
  // A transfer that only waits for its post-download work uses no peer and
  // leaves within moments; on small files dozens wait so at once, and
  // counting them stopped new files while slots stood free. Up to the
  // limit of them are left out, so the session stays bounded (twice the
  // limit at most).
  const DownloadSchedulerHost::SessionTransfers counted = host_.CountSessionTransfers();
  const size_t in_session = counted.all - std::min({counted.finishing, counted.all, limit});
  session_full_ = in_session >= limit;
  if (session_full_) {
    Log("Max number of torrents reached (%d)", static_cast<int32_t>(in_session));
    OfferUnconnectedTransfers(peers);
  } else {
    bool reset_scheduled = false;
    for (size_t i = peers.size(); i-- > 0;) {
      SyncPeer& peer = *peers[i];
      if (!peer.HasAddress()) {
        PeerLog(peer, "Won't connect files, no valid addr");
        continue;
      }
      FillFromWanted(peer, wants_[peer.GetId()], &reset_scheduled);
    }
  }
  for (size_t i = peers.size(); i-- > 0;)
    if (peers[i]->HasAddress()) ConnectFilesToPeer(*peers[i]);
}

void DownloadScheduler::UpdateBytesInFlight(SyncPeer& peer) {
  int64_t bytes = 0;
  for (uint32_t number : peer.Transfers()) bytes += static_cast<int64_t>(host_.BytesExpected(peer, number));
  peer.bytes_in_transfer = bytes;
  peer.UpdateTransferLimit();
}

bool DownloadScheduler::ConnectFilesToPeer(SyncPeer& peer) {
  auto it = wants_.find(peer.GetId());
  if (!peer.HasAddress() || !host_.CanDownload() || it == wants_.end() || it->second.queue.empty()) return false;
  std::vector<DownloadItem>& queue = it->second.queue;
  UpdateBytesInFlight(peer);
  bool success = false;
  size_t next = 0;
  while (peer.CanAddTransfer() && next < queue.size()) {
    // While the session is full a file without a transfer waits in the
    // queue, and so does every file behind it.
    if (session_full_ && !host_.FindTransfer(queue[next])) break;
    const DownloadItem item = queue[next++];
    if (!host_.StillWanted(peer, item)) continue;
    DownloadTransfer* transfer = host_.FindTransfer(item);
    if (!transfer) {
      transfer = host_.MakeTransfer(item);
      if (!transfer) {
        host_.Schedule("ConnectMorePeers", "LoadTorrent failed");
        continue;
      }
    } else {
      if (transfer->Error() != 0 || transfer->HoldsEverything()) continue;
      if (transfer->HasConnections() && transfer->PieceCount() <= kSharedTransferPieces) continue;
      if (transfer->PendingDelete()) {
        host_.Schedule("ConnectMorePeers", "wannable torrent is pending delete");
        continue;
      }
    }
    if (host_.Exists(item) && !host_.IsServiceFolder()) host_.Listen(transfer);
    if (transfer->State() == DownloadTransfer::kRecheck) {
      success = true;
      continue;
    }
    PeerLog(peer, "Going to connect to peer %A for file \"%s\"", peer.GetAddress(), host_.PathOf(item));
    if (transfer->ConnectTo(peer)) {
      peer.AddTransfer(item.number);
      peer.bytes_in_transfer += static_cast<int64_t>(host_.BytesExpected(peer, item.number));
      peer.UpdateTransferLimit();
      success = true;
    } else {
      PeerLog(peer, "Peer connection refused");
    }
  }
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(next));
  PeerLog(peer, "connect files to peer, queue:%d dowloading:%d/%Lu speed:%d", static_cast<int32_t>(queue.size()),
          peer.TransferCount(), static_cast<uint64_t>(peer.bytes_in_transfer),
          static_cast<int32_t>(peer.rate().GetDownloadRate()));
  return success;
}

void DownloadScheduler::OnPeerDisconnected(const DownloadItem& item, SyncPeer* peer, bool failed, const char* reason) {
  if (!peer) return;
  peer->RemoveTransfer(item.number);
  // A freed peer takes the next file of its queue, and the queue is topped
  // up now, not at the task's next second, once it holds fewer files than
  // the peer may have at once: on small files a slot frees many times a
  // second, and a queue refilled only when it has run dry leaves slots
  // idle. When the peer's last look went round the whole tree without
  // filling the queue, another look now would find nothing new (news of new
  // entries runs the task by itself): a dry queue then waits for the task.
  const bool started = ConnectFilesToPeer(*peer);
  auto it = wants_.find(peer->GetId());
  const bool exhausted = it != wants_.end() && it->second.exhausted && !session_full_;
  const size_t queued = it != wants_.end() ? it->second.queue.size() : 0;
  if (!started && exhausted)
    host_.Schedule("ConnectMorePeers", "OnPeerDisconnected");
  else if (!started || (!exhausted && queued < static_cast<size_t>(peer->GetTransferLimit())))
    host_.ScheduleNow("ConnectMorePeers", "OnPeerDisconnected");
  if (failed && host_.Exists(item)) {
    peer->RecordDownloadFailure(item.entry, reason);
    host_.Schedule("ExpireFailedDownloads", "Download failed");
  }
}

void DownloadScheduler::UnloadIfIdleSeed(const DownloadItem& item) {
  // A device that serves many small files would otherwise hold a second's
  // worth of them, each one more for every look-up of a transfer to walk.
  DownloadTransfer* transfer = host_.FindTransfer(item);
  if (!transfer || transfer->Error() != 0 || !transfer->HoldsEverything() || transfer->HasConnections() ||
      !transfer->RefreshAndCheckIdle())
    return;
  Log("Force unloading torrent %s", host_.Exists(item) ? host_.PathOf(item) : "");
  host_.UnloadTransfer(transfer);
}

void DownloadScheduler::UnloadInactiveTorrents(const std::vector<std::shared_ptr<SyncPeer>>& peers) {
  RetryFailedFiles();
  for (auto& [item, transfer] : host_.FolderTransfers()) {
    const bool idle = transfer->RefreshAndCheckIdle();
    if (host_.Exists(item)) {
      const int error = transfer->Error();
      if (error == 0) {
        if (transfer->State() >= DownloadTransfer::kDownload && !transfer->HoldsEverything() &&
            host_.UpdateHavePieces(item, transfer))
          host_.OnEntryStateChanged(item);
      } else if (error == DownloadTransfer::kDiskFull && transfer->BytesToWrite() > 0) {
        OnDiskFull(item, transfer, peers);
      } else if (!host_.HasDownloadError(item)) {
        // Reported once: the flag keeps it out of the want queues meanwhile.
        host_.SetDownloadError(item);
        host_.ReportTransferError(item, transfer);
        NoteFailure(item);
        if (error == DownloadTransfer::kTooLarge) OnFileTooLarge(item, host_.SizeOf(item));
      }
    }
    if (idle) {
      Log("Force unloading torrent %s", host_.Exists(item) ? host_.PathOf(item) : "");
      host_.UnloadTransfer(transfer);
      host_.Schedule("ConnectMorePeers", "UnloadInactiveTorrents - torrent unloaded");
    } else if (!transfer->HasConnections()) {
      host_.Schedule("ConnectMorePeers", "UnloadInactiveTorrents - torrent wants connection");
    }
  }
}

void DownloadScheduler::ResetFileError() {
  host_.ClearDownloadErrors();
  for (const auto& [number, retry] : retries_)
    if (Waiting(retry.item) && host_.Exists(retry.item)) host_.SetDownloadError(retry.item);
  host_.Schedule("ConnectMorePeers", "ResetFileError");
}

void DownloadScheduler::NoteFailure(const DownloadItem& item) {
  Retry& retry = retries_[item.number];
  const uint64_t version = host_.VersionOf(item);
  if (!(retry.item == item) || retry.version != version) retry = Retry{item, version, 0, 0};
  retry.failures++;
  int64_t wait = kFirstRetrySeconds;
  for (int i = 1; i < retry.failures && wait < kLongestRetrySeconds; i++) wait *= 2;
  wait = std::min(wait, kLongestRetrySeconds);
  retry.due = seconds_clock() + wait;
  Log("Will try file \"%s\" again in %d s (failure %d)", host_.PathOf(item), static_cast<int32_t>(wait),
      retry.failures);
}

bool DownloadScheduler::Waiting(const DownloadItem& item) const {
  auto it = retries_.find(item.number);
  return it != retries_.end() && it->second.item == item && it->second.due > seconds_clock();
}

void DownloadScheduler::RetryFailedFiles() {
  if (retries_.empty()) return;
  const int64_t now = seconds_clock();
  bool again = false;
  for (auto it = retries_.begin(); it != retries_.end();) {
    Retry& retry = it->second;
    if (!host_.Exists(retry.item)) {
      it = retries_.erase(it);
      continue;
    }
    // A new version is another download: nothing of the old one's failures
    // holds it back.
    const bool changed = host_.VersionOf(retry.item) != retry.version;
    if ((changed || retry.due <= now) && host_.HasDownloadError(retry.item)) {
      Log("Trying file \"%s\" again", host_.PathOf(retry.item));
      host_.ClearDownloadError(retry.item);
      again = true;
    }
    if (changed)
      it = retries_.erase(it);
    else
      ++it;
  }
  if (again) host_.Schedule("ConnectMorePeers", "RetryFailedFiles");
}

void DownloadScheduler::OnDownloadFailed(const DownloadItem& item, const char* text) {
  if (!host_.Exists(item) || host_.HasDownloadError(item)) return;
  host_.SetDownloadError(item);
  host_.ReportDownloadError(item, text);
  NoteFailure(item);
}

void DownloadScheduler::ForgetFailures(const DownloadItem& item) {
  auto it = retries_.find(item.number);
  if (it != retries_.end() && it->second.item == item) retries_.erase(it);
}

void DownloadScheduler::ForgetFailuresBelow(const char* path) {
  if (retries_.empty() || !path || !*path) return;
  const size_t n = strlen(path);
  bool again = false;
  for (auto it = retries_.begin(); it != retries_.end();) {
    const DownloadItem item = it->second.item;
    const char* at = host_.Exists(item) ? host_.PathOf(item) : "";
    if (strncmp(at, path, n) != 0 || at[n] != '/') {
      ++it;
      continue;
    }
    it = retries_.erase(it);
    if (host_.HasDownloadError(item)) {
      Log("Trying file \"%s\" again, its folder changed", host_.PathOf(item));
      host_.ClearDownloadError(item);
      again = true;
    }
  }
  if (again) host_.Schedule("ConnectMorePeers", "RetryFailedFiles");
}

bool DownloadScheduler::ExpireFailedDownloads(const std::vector<std::shared_ptr<SyncPeer>>& peers) {
  if (peers.empty()) return true;
  bool dropped = false, left = false;
  for (const auto& peer : peers) {
    if (peer->ExpireDownloadFailures(host_.ResetFileErrorInterval())) dropped = true;
    if (peer->HasDownloadFailures()) left = true;
  }
  if (dropped) host_.Schedule("ConnectMorePeers", "ExpireFailedDownloads - re-try failed downloads");
  return !left;
}

void DownloadScheduler::OnDiskFull(const DownloadItem& item, DownloadTransfer* transfer,
                                   const std::vector<std::shared_ptr<SyncPeer>>& peers) {
  if (disk_full_entry_.entry) return;
  const uint64_t needed = transfer->BytesToWrite();
  if (needed == 0) {
    qv_assert(!"a full disk for a transfer with nothing to write");
    return;
  }
  disk_full_needed_ = needed;
  disk_full_entry_ = item;
  if (host_.GetFolderError() != kDiskFullError) {
    host_.SetFolderError(kDiskFullError);
    host_.RaiseDiskFull();
  }
  for (const auto& peer : peers) peer->ClearTransfers();
}

void DownloadScheduler::CheckDiskSpace() {
  if (!disk_full_entry_.entry) return;
  if (host_.Exists(disk_full_entry_)) {
    const int64_t now = seconds_clock();
    if (now - disk_full_check_time_ <= kDiskCheckSeconds) return;
    disk_full_check_time_ = now;
    if (host_.FreeBytes() <= disk_full_needed_) return;
  }
  disk_full_entry_ = DownloadItem();
  disk_full_needed_ = 0;
  host_.SetFolderError(0);
  host_.Schedule("ConnectMorePeers", "CheckDiskSpace");
}

void DownloadScheduler::OnFileTooLarge(const DownloadItem& item, uint64_t size) {
  if (too_large_entry_.entry) return;
  too_large_entry_ = item;
  too_large_size_ = size;
  host_.RaiseFileTooLarge(item);
}

void DownloadScheduler::ForgetTooLargeEntry() {
  if (!too_large_entry_.entry || host_.Exists(too_large_entry_)) return;
  too_large_entry_ = DownloadItem();
  too_large_size_ = 0;
}
