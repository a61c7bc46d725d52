// The transfer session (see TorrentSession.h).
#include "transfer/TorrentSession.h"

#include <cstring>

#include "foundation/templates.h"
#include "net/network.h"
#include "transfer/TorrentFile.h"

TorrentSession* TorrentSession::Instance() {
  static TorrentSession* instance = new TorrentSession;
  return instance;
}

void TorrentSession::Tick() { qv_assert(network_lock_held()); }

uint32_t TorrentSession::GetShutdownState() {
  NetworkLock lock;
  if (!shutting_down_.exchange(true)) {
    // No port mapping exists yet: the transfers are all there is to wind down.
    RemoveAllTorrentFiles();
  }
  for (TorrentFile* t : torrents_)
    if (t->storage().pending_jobs() != 0) return 2;
  return 0;
}

bool TorrentSession::HasTransfers() const {
  NetworkLock lock;
  return !torrents_.empty();
}

void TorrentSession::AddTorrentFile(TorrentFile* torrent) {
  qv_assert(network_lock_held());
  qv_assert(!Contains(torrent));
  torrents_.push_back(torrent);
}

TorrentFile* TorrentSession::FindTorrentFile(const uint8_t* key) const {
  qv_assert(network_lock_held());
  for (TorrentFile* t : torrents_)
    if (memcmp(t->key(), key, 20) == 0) return t;
  return nullptr;
}

bool TorrentSession::Contains(const TorrentFile* torrent) const {
  qv_assert(network_lock_held());
  for (const TorrentFile* t : torrents_)
    if (t == torrent) return true;
  return false;
}

void TorrentSession::RemoveTorrentFile(TorrentFile* torrent) {
  qv_assert(network_lock_held());
  for (size_t i = 0; i < torrents_.size(); i++) {
    if (torrents_[i] != torrent) continue;
    torrents_[i] = torrents_.back();
    torrents_.pop_back();
    return;
  }
}

void TorrentSession::RemoveAllTorrentFiles() {
  NetworkLock lock;
  // Removing may take a transfer off the list at once.
  for (size_t i = torrents_.size(); i > 0; i--) {
    if (i > torrents_.size()) continue;
    torrents_[i - 1]->Remove();
  }
}
