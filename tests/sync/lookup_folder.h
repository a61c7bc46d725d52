// A stand-in for a running folder in the incoming peer wire look-up: entered
// among the running folders for its key while it lives, it answers with the
// transfer the session lists for the info hash (or what `load` says, when
// set) and with the device records its finder gives. Header-only: the sync
// tests and the test node both use it.
#pragma once

#include <functional>
#include <memory>

#include "runtime/CoreLock.h"
#include "runtime/NetworkLock.h"
#include "sync/FolderRegistry.h"
#include "sync/PeerID.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"
#include "transfer/TorrentSession.h"

class LookUpFolder : public SyncFolder {
 public:
  using PeerFinder = std::function<std::shared_ptr<SyncPeer>(const PeerID&)>;

  LookUpFolder(std::shared_ptr<FolderKey> key, PeerFinder find)
      : SyncFolder("/look-up-folder", std::move(key), 0, 1), find_(std::move(find)) {
    CoreLock lock;
    FolderRegistry::Instance().Add(this);
  }
  ~LookUpFolder() override {
    CoreLock lock;
    FolderRegistry::Instance().Remove(this);
  }

  std::shared_ptr<SyncPeer> FindPeer(const PeerID& id) const override { return find_ ? find_(id) : nullptr; }
  TorrentFile* OnLoadTorrentRequest(const uint8_t info_hash[20]) override {
    asked++;
    if (load) return load(info_hash);
    NetworkLock lock;
    return TorrentSession::Instance()->FindTorrentFile(info_hash);
  }

  std::function<TorrentFile*(const uint8_t* info_hash)> load;
  // How often the look-up asked this folder for a transfer.
  int asked = 0;

 private:
  PeerFinder find_;
};
