// The transfer session (see TorrentSession.h).
#include "transfer/TorrentSession.h"

#include "foundation/templates.h"
#include "net/network.h"

TorrentSession* TorrentSession::Instance() {
  static TorrentSession* instance = new TorrentSession;
  return instance;
}

void TorrentSession::Tick() { qv_assert(network_lock_held()); }

uint32_t TorrentSession::GetShutdownState() {
  NetworkLock lock;
  if (!shutting_down_.exchange(true)) {
    // No transfer or port mapping exists yet: nothing to wind down.
    RemoveAllTorrentFiles();
  }
  return 0;
}
