// The sync thread's half of an incoming peer wire connection (see
// IncomingPeerConnectionMessage.h).
#include "sync/IncomingPeerConnectionMessage.h"

#include <cstring>

#include "crypto/FolderEncryptionKey.h"
#include "crypto/FolderKey.h"
#include "foundation/qvlog.h"
#include "net/network.h"
#include "runtime/SyncMessageThread.h"
#include "sync/FolderRegistry.h"
#include "sync/StoredAccessList.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"
#include "transfer/PeerWireConnection.h"
#include "transfer/TorrentFile.h"
#include "transfer/TorrentSession.h"

namespace {

// The share id of the key that authenticated the connection: its carrier's
// (a tunnel), or its own completed handshake's (a direct connection, or a
// relay channel, whose server proves nothing). Empty when nothing
// authenticated it.
Vector<uint8_t> authenticated_share(const PeerWireConnection& c) {
  if (VirtualSocket* carrier = c.carrier())
    if (std::shared_ptr<FolderKey> key = carrier->GetFolderKey()) return key->GetShareId();
  if (EncryptHandler* h = c.encryption_handler())
    if (h->IsEstablished() && h->key()) return h->key()->GetShareId();
  return Vector<uint8_t>();
}

bool same_bytes(const Vector<uint8_t>& a, const Vector<uint8_t>& b) {
  return a.size() == b.size() && a.size() > 0 && memcmp(a.begin(), b.begin(), static_cast<size_t>(a.size())) == 0;
}

}  // namespace

void post_incoming_lookup(PeerWireConnection& connection) {
  qv_assert(network_lock_held());
  SyncMessageThread::PostMessage(
      new IncomingPeerConnectionMessage(&connection, connection.claimed_info_hash(), connection.claimed_id()));
}

IncomingPeerConnectionMessage::IncomingPeerConnectionMessage(PeerWireConnection* connection,
                                                             const uint8_t info_hash[20], const uint8_t peer_id[20])
    : connection_(connection), peer_id_(peer_id) {
  memcpy(info_hash_, info_hash, sizeof info_hash_);
  NetworkLock lock;
  connection_->TcpSocket::add_hold();
}

IncomingPeerConnectionMessage::~IncomingPeerConnectionMessage() {
  if (!connection_) return;
  NetworkLock lock;
  connection_->TcpSocket::release_hold();
}

TorrentFile* IncomingPeerConnectionMessage::FindTransfer(const Carrier& carrier) const {
  // The folder of the carrier's key makes the transfer when none is loaded.
  SyncFolder* folder = FolderRegistry::Instance().FindByShareId(carrier.share);
  TorrentFile* torrent = folder ? folder->OnLoadTorrentRequest(info_hash_) : nullptr;
  if (!torrent || !torrent->folder_key()) return nullptr;
  // The file must belong to the folder whose key proved the carrier: a
  // device of one folder asks for nothing of another.
  const Vector<uint8_t> share = torrent->folder_key()->GetShareId();
  if (!same_bytes(share, carrier.share)) {
    log_debug(0x20, "PC[%p]: handshake for a file of another folder refused", connection_);
    return nullptr;
  }
  // The id the remote claims must be the one its carrier proved.
  if (carrier.proves_id && memcmp(carrier.id, peer_id_.data(), sizeof carrier.id) != 0) {
    log_debug(0x20, "PC[%p]: handshake under another device's id refused", connection_);
    return nullptr;
  }
  switch (torrent->folder_key()->GetKind()) {
    case FolderKey::kUnmanaged: return torrent;
    case FolderKey::kManaged: {
      // Only a tunnel proves a user, and only a user the list holds valid
      // may take part; a folder whose list did not load admits nobody.
      const std::shared_ptr<StoredAccessList>& list = folder->GetAccessList();
      if (carrier.tunnelled && !carrier.user.empty() && list && list->HasValidAccess(carrier.user)) return torrent;
      log_debug(0x20, "PC[%p]: handshake for a managed folder refused: %s", connection_,
                !carrier.tunnelled ? "not tunnelled"
                : !list            ? "the folder has no access list"
                                   : "no valid access");
      return nullptr;
    }
    default: return nullptr;
  }
}

void IncomingPeerConnectionMessage::Execute() {
  // The message keeps its hold until the network lock is taken for good:
  // the transfer's look-up may load it, which takes the lock of its own.
  Carrier carrier;
  bool closed;
  {
    NetworkLock lock;
    const PeerWireConnection& c = *connection_;
    closed = c.closing() || c.state() == kTcpClosed;
    if (!closed) {
      carrier.share = authenticated_share(c);
      if (VirtualSocket* v = c.carrier()) {
        carrier.proves_id = v->GetRemotePeerId(carrier.id);
        carrier.tunnelled = c.has_flag(kSockTunnelled) && v->GetFolderKey() != nullptr;
        if (carrier.tunnelled) carrier.user = v->GetRemoteUserId();
      }
    }
  }
  TorrentFile* torrent = closed ? nullptr : FindTransfer(carrier);
  NetworkLock lock;
  PeerWireConnection* c = connection_;
  connection_ = nullptr;
  c->TcpSocket::release_hold();
  if (c->closing() || c->state() == kTcpClosed) return;
  // A transfer removed meanwhile is no longer listed.
  if (!torrent || !TorrentSession::Instance()->Contains(torrent)) {
    c->disconnect("No such torrent", true);
    return;
  }
  SyncFolder* folder = FolderRegistry::Instance().FindByShareId(torrent->folder_key()->GetShareId());
  std::shared_ptr<SyncPeer> peer = folder ? folder->FindPeer(peer_id_) : nullptr;
  if (!peer) {
    c->disconnect("No such torrent", true);
    return;
  }
  c->SetPeer(peer);
  const int32_t before = c->PeerConnection::hold_count;
  torrent->AddIncomingPeer(c);
  // A transfer that keeps the connection pending (it is rechecking its
  // file) holds the socket until it decides.
  for (int32_t i = before; i < c->PeerConnection::hold_count; i++) c->TcpSocket::add_hold();
}
