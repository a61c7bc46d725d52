// The transfer session: the process-wide set of file transfers (one small
// torrent per file being moved). The core asks whether any transfer exists
// and removes them all when synchronisation stops or the core shuts down.
#pragma once

class TorrentSession {
 public:
  static TorrentSession* Instance();

  // Any transfer exists.
  bool HasTransfers() const { return transfers_ > 0; }
  // Drops every transfer.
  void RemoveAllTorrentFiles() { transfers_ = 0; }

 private:
  int transfers_ = 0;
};
