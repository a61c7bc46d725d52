// The report of ended transfer connections to the folders (see
// FolderTransferLinks.h).
#include "sync/FolderTransferLinks.h"

#include <cstring>
#include <string>

#include "crypto/FolderKey.h"
#include "files/SyncFilesController.h"
#include "runtime/SyncMessageThread.h"
#include "runtime/SyncThreadMessage.h"
#include "sync/FolderRegistry.h"
#include "sync/PeerWireConnection.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"
#include "transfer/TorrentEntry.h"
#include "transfer/TorrentFile.h"

namespace {

// What the network thread knew of a transfer's connection, carried to the
// sync thread: the transfer itself may be gone by then, and its file may
// have moved on to a newer version.
class PeerDisconnectedMessage : public SyncThreadMessage {
 public:
  PeerDisconnectedMessage(const TorrentFile& transfer, const PeerID& peer, bool failed, const char* reason)
      : share_(transfer.folder_key() ? transfer.folder_key()->GetShareId() : Vector<uint8_t>()),
        path_(transfer.entry().GetLogicalPath()),
        peer_(peer),
        failed_(failed),
        reason_(reason ? reason : "") {
    memcpy(info_hash_, transfer.key(), sizeof info_hash_);
  }
  void Execute() override {
    SyncFolder* folder = FolderRegistry::Instance().FindByShareId(share_);
    if (!folder || !folder->GetFilesController()) return;
    SyncFilesController& files = *folder->GetFilesController();
    bool failed = failed_;
    SyncFileEntry* entry = files.FindEntryByInfoHash(info_hash_);
    if (!entry) {
      // The transfer was of an older version: its end still frees the peer
      // for the current one, and its failure says nothing of that one.
      entry = files.GetEntryByPath(path_);
      failed = false;
    }
    if (entry) folder->OnPeerDisconnected(entry, peer_, failed, reason_.c_str());
  }

 private:
  Vector<uint8_t> share_;
  qstring path_;
  uint8_t info_hash_[20];
  PeerID peer_;
  bool failed_;
  std::string reason_;
};

void peer_disconnected(TorrentFile* transfer, const std::shared_ptr<SyncPeer>& peer, bool error, const char* reason) {
  if (!transfer || !peer) return;
  SyncMessageThread::PostMessage(new PeerDisconnectedMessage(*transfer, peer->GetId(), error, reason));
}

}  // namespace

void install_folder_transfer_links() { peer_wire_reports().peer_disconnected = &peer_disconnected; }
