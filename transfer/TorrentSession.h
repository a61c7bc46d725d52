// The transfer session: the process-wide set of file transfers (one small
// torrent per file being moved). The core asks whether any transfer exists
// and removes them all when synchronisation stops or the core shuts down.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

class TorrentFile;

class TorrentSession {
 public:
  static TorrentSession* Instance();

  // ---- the list of every folder's transfers (network lock held) ----
  // Not owned: a transfer leaves the list only when it is about to be
  // deleted (TorrentFile::CheckCanDelete).
  // Any transfer exists.
  bool HasTransfers() const;
  // Files controllers append the transfers they make.
  void AddTorrentFile(TorrentFile* torrent);
  // The listed transfer with this 20-byte key, or null.
  TorrentFile* FindTorrentFile(const uint8_t* key) const;
  bool Contains(const TorrentFile* torrent) const;
  // Takes it off the list, moving the last one into its place.
  void RemoveTorrentFile(TorrentFile* torrent);
  const std::vector<TorrentFile*>& torrents() const { return torrents_; }
  // Removes every listed transfer, from the last to the first (takes the
  // network lock).
  void RemoveAllTorrentFiles();

  // Once a second on the network thread, with the network lock held (the
  // core registers it as a tick callback of the network thread). Nothing to
  // advance yet while no transfer exists.
  void Tick();
  // Asked by the shutdown until it answers 0: 2 while a transfer still has
  // disk jobs, 8 while port mappings are being removed. The first call
  // starts the session's shutdown.
  uint32_t GetShutdownState();
  // Once the session's shutdown has started (the session is stopping: no
  // new hash of a completed piece is queued).
  bool IsShuttingDown() const { return shutting_down_.load(); }

  // Traffic totals: those of earlier runs ("tu", "td"), taken at start, and
  // the bytes moved since.
  void SetStartTotals(int64_t uploaded, int64_t downloaded) {
    start_uploaded_ = uploaded;
    start_downloaded_ = downloaded;
  }
  int64_t StartUploadTotal() const { return start_uploaded_; }
  int64_t StartDownloadTotal() const { return start_downloaded_; }
  int64_t UploadedSinceStart() const { return uploaded_.load(); }
  int64_t DownloadedSinceStart() const { return downloaded_.load(); }

 private:
  std::vector<TorrentFile*> torrents_;
  std::atomic<bool> shutting_down_{false};
  int64_t start_uploaded_ = 0;
  int64_t start_downloaded_ = 0;
  std::atomic<int64_t> uploaded_{0};
  std::atomic<int64_t> downloaded_{0};
};
