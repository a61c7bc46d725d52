// The request channel (see SyncTcpReq.h): creation, connecting, sending,
// the receive path with inflation and routing, events for the user, and the
// ends a request can come to.
#include "sync/SyncTcpReq.h"

#include <algorithm>
#include <cctype>

#include "crypto/EncryptHandler.h"
#include "crypto/FolderKey.h"
#include "foundation/RefusalLog.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "net/IncomingConnectionGate.h"
#include "net/NetworkConfig.h"
#include "net/VirtualSocket.h"
#include "net/ZRT2Transport.h"
#include "net/ZRTTransport.h"
#include "net/network.h"
#include "runtime/SyncMessageThread.h"
#include "sync/RequestMessage.h"
#include "sync/SyncConnThreadMessage.h"
#include "sync/SyncDiscovery.h"
#include "sync/SyncPeer.h"
#include "transfer/TorrentSession.h"

namespace {

constexpr uint32_t kLogRequests = 0x1;

// A request channel's messages may unpack to what one framed message may
// hold.
size_t inflate_cap() { return size_t{network_config().max_packet_size_mb} << 20; }

RefusalLog g_unrouted_frames("Request channels: a frame too large before any key was shown");
RefusalLog g_held_reading("Request channels: reading paused while messages wait");

}  // namespace

SyncTcpReq::SyncTcpReq() {
  set_idle_countdown(kIdleSeconds);
  SetReadingEnabled(true);
}

SyncTcpReq::~SyncTcpReq() {
  {
    NetworkLock lock;
    IncomingConnectionGate::Instance().Forget(this);
  }
  if (labelled()) Log(false, "destroing %08X cbcnt:%d - %s", remote_version_, delivered_count_, debug_text_);
}

SyncTcpReq* SyncTcpReq::Create(std::weak_ptr<SyncTcpReqCallback> callback, std::shared_ptr<FolderKey> folder_key,
                               const std::shared_ptr<SyncPeer>& peer) {
  NetworkLock lock;
  auto* r = new SyncTcpReq;
  r->callback_ = std::move(callback);
  r->folder_key_ = std::move(folder_key);
  if (peer) {
    r->peer_ = peer;
    r->remote_version_ = peer->GetVersion();
  }
  return r;
}

SyncTcpReq* SyncTcpReq::CreateForDevice(std::weak_ptr<SyncTcpReqCallback> callback,
                                        std::shared_ptr<FolderKey> folder_key, const PeerID& remote, uint32_t version) {
  NetworkLock lock;
  auto* r = new SyncTcpReq;
  r->callback_ = std::move(callback);
  r->folder_key_ = std::move(folder_key);
  r->remote_id_ = remote;
  r->remote_version_ = version;
  return r;
}

TransportCalls SyncTcpReq::TcpTransport() {
  TransportCalls calls;
  calls.accept = &SyncTcpReq::AcceptIncoming;
  return calls;
}

void SyncTcpReq::AcceptIncoming(int fd, const SockAddr& remote) {
  NetworkLock lock;
  auto* r = new SyncTcpReq;
  r->remote_addr_ = remote;
  r->attach(fd);
  // Until its first message shows a key it is a stranger's, and only so
  // many of those may wait.
  if (!IncomingConnectionGate::Instance().Admit(r, remote)) r->disconnect();
}

void SyncTcpReq::AcceptCarriedAs(std::unique_ptr<VirtualSocket> carrier, const SockAddr& remote, int32_t kind) {
  NetworkLock lock;
  if (TorrentSession::Instance()->IsShuttingDown()) return;  // the carrier closes
  auto* r = new SyncTcpReq;
  r->remote_addr_ = remote;
  carrier->set_socket(r);
  r->attach_carrier(std::move(carrier), transport_socket_flag(kind));
  if (!IncomingConnectionGate::Instance().Admit(r, remote)) r->disconnect();
}

void SyncTcpReq::AcceptCarried(std::unique_ptr<VirtualSocket> carrier, const SockAddr& remote) {
  AcceptCarriedAs(std::move(carrier), remote, kTransportZrt);
}

void SyncTcpReq::AcceptZrt2(std::unique_ptr<VirtualSocket> carrier, const SockAddr& remote) {
  AcceptCarriedAs(std::move(carrier), remote, kTransportZrt2);
}

TransportCalls SyncTcpReq::ZrtTransport() {
  TransportCalls calls = zrt_transport_calls();
  calls.accept_carried = &SyncTcpReq::AcceptCarried;
  return calls;
}

TransportCalls SyncTcpReq::Zrt2Transport() {
  TransportCalls calls = zrt2_transport_calls();
  calls.accept_carried = &SyncTcpReq::AcceptZrt2;
  return calls;
}

TcpSocket* SyncTcpReq::TakeOverChannel(TcpSocket& channel) {
  auto* request = new SyncTcpReq();
  request->take_over(channel);
  return request;
}

void SyncTcpReq::SetPeer(const std::shared_ptr<SyncPeer>& peer) {
  NetworkLock lock;
  peer_ = peer;
  if (peer) remote_version_ = peer->GetVersion();
}

std::shared_ptr<SyncPeer> SyncTcpReq::GetPeer() const { return peer_.lock(); }

void SyncTcpReq::SetDebugText(const char* text) {
  debug_text_ = text ? text : "";
  Log(false, "debug %08X - %s", remote_version_, debug_text_);
}

void SyncTcpReq::Connect(const SockAddr& address, int32_t transport) {
  {
    NetworkLock lock;
    remote_addr_ = address;
    // A tunnel is encrypted already: what it carries needs no layer of its
    // own.
    if (transport != kTransportTunnel) {
      if (!folder_key_) {
        qv_assert(false);
        on_error(kErrConnAborted, false, "request without a folder key");
        return;
      }
      // Requests stay encrypted whatever "lan_encrypt_data" says: the
      // accepting side keeps plain data only for a peer wire handshake, so
      // a plain framed request would be read there as ciphertext.
      std::shared_ptr<SyncPeer> peer = peer_.lock();
      set_encryption_handler(EncryptHandler::CreateForOutgoing(folder_key_, false, kRoleConnecting,
                                                               peer ? peer->GetId().data() : nullptr));
    }
  }
  SyncBaseSocket::Connect(address, transport);
}

bool SyncTcpReq::ConnectToPeer() {
  std::shared_ptr<SyncPeer> peer = peer_.lock();
  if (!peer) return false;
  {
    NetworkLock lock;
    set_encryption_handler(nullptr);
  }
  Connect(peer->GetAddress(), kTransportTunnel);
  return true;
}

void SyncTcpReq::SendMessage(const BencEntity& message) {
  int err = 0;
  std::vector<uint8_t> bytes = EncodeRequestMessage(message, remote_version_, &err);
  if (err) Log(true, "Unable to compress buffer, err = %d", err);
  NetworkLock lock;
  SyncMessageSocket::SendMessage(bytes.data(), bytes.size());
  // The side that accepts a tunnel stops framing as it says so: whatever
  // comes after belongs to the tunnel.
  if (IsTunnelAccept(bytes.data(), bytes.size())) SetReadingEnabled(false);
}

void SyncTcpReq::Cancel() {
  if (labelled()) Log(false, "cancel %08X - %s", remote_version_, debug_text_);
  if (std::shared_ptr<SyncPeer> peer = peer_.lock())
    if (peer->GetStateRequest() == this) peer->SetStateRequest(nullptr);
  NetworkLock lock;
  if (state() != kTcpClosed) Close();
  callback_.reset();
}

void SyncTcpReq::Shutdown() {
  if (labelled()) Log(false, "shutdown %08X - %s", remote_version_, debug_text_);
  if (std::shared_ptr<SyncPeer> peer = peer_.lock())
    if (peer->GetStateRequest() == this) peer->SetStateRequest(nullptr);
  NetworkLock lock;
  callback_.reset();
  shut_down_ = true;
}

bool SyncTcpReq::HasUnsentData() const {
  NetworkLock lock;
  return send_queued() > 0 || pending_send_size() > 0;
}

PeerID SyncTcpReq::GetRemotePeerId() const {
  // Only a tunnel knows the device at its far end; a direct connection
  // proves the key, not the device.
  NetworkLock lock;
  PeerID id;
  if (VirtualSocket* c = carrier()) c->GetRemotePeerId(id.data());
  return id;
}

Vector<uint8_t> SyncTcpReq::GetRemoteUserId() const {
  if (!remote_user_id_.empty()) return remote_user_id_;
  NetworkLock lock;
  if (EncryptHandler* h = encryption_handler()) return h->GetRemoteUserId();
  if (VirtualSocket* c = carrier()) return c->GetRemoteUserId();
  return Vector<uint8_t>();
}

bool SyncTcpReq::IsEncryptedStoragePeer() const {
  NetworkLock lock;
  EncryptHandler* h = encryption_handler();
  if (!h && carrier()) h = carrier()->GetEncryptHandler();
  return h && h->GetKeyType() == kConnectionEncrypted;
}

SockAddr SyncTcpReq::GetRemoteAddr() const {
  NetworkLock lock;
  if (remote_addr_ != SockAddr::any()) return remote_addr_;
  return get_peer_addr();
}

std::shared_ptr<SyncTcpReqCallback> SyncTcpReq::LockCallback() const {
  NetworkLock lock;
  return callback_.lock();
}

void SyncTcpReq::SetCallback(std::weak_ptr<SyncTcpReqCallback> callback) {
  NetworkLock lock;
  callback_ = std::move(callback);
}

void SyncTcpReq::CountDelivered() {
  qv_assert(network_lock_held());
  delivered_count_++;
}

// ---------------------------------------------------------------------------
// The network thread's side

void SyncTcpReq::OnMessage(const uint8_t* body, size_t length) {
  if (shut_down_) return;
  ReadRequestPayload read;
  ReadRequestMessage(body, length, inflate_cap(), &read);
  if (read.error) {
    Log(true, "Unable to uncompress incoming data, err = %d", read.error);
    debug_text_ = "error during decompression";
    CloseItself();
    return;
  }
  if (read.length == 0) {
    // An empty body is how the user hears of the end: a peer's compressed
    // nothing must not look like one.
    Log(true, "dropped a compressed message that inflates to nothing");
    return;
  }
  // What follows belongs to the tunnel this connection becomes.
  if (read.tunnel_accept) SetReadingEnabled(false);
  if (callback_.expired() && !is_outgoing()) Route();
  if (callback_.expired()) {
    Log(true, "callback is not valid");
    CloseItself();
    return;
  }
  SyncMessageThread::PostMessage(new SyncConnThreadMessage(this, read.bytes, read.length));
}

bool SyncTcpReq::Route() {
  // The folder is the one whose key the connection's handshake proved.
  EncryptHandler* h = encryption_handler();
  std::shared_ptr<FolderKey> key = h && h->key() ? h->key()->GetFolderKey() : nullptr;
  // A request inside a tunnel has no handshake of its own: the tunnel's
  // proved the key.
  if (!key && carrier()) key = carrier()->GetFolderKey();
  if (!key) {
    Log(true, "no folder key to route by (%s)", get_encryption_name());
    return false;
  }
  Vector<uint8_t> share = key->GetShareId();
  callback_ = SyncDiscovery::RouteByShare(share.begin(), static_cast<size_t>(share.size()));
  if (callback_.expired()) return false;
  routed_ = true;
  IncomingConnectionGate::Instance().Forget(this);
  // The peer showed its key: a transport that kept a stranger's receive
  // buffer small opens it.
  if (VirtualSocket* c = carrier()) c->PeerAuthenticated();
  return true;
}

uint64_t SyncTcpReq::FrameLimit() const {
  if (!is_outgoing() && !routed_) return kUnroutedFrameLimit;
  return SyncMessageSocket::FrameLimit();
}

void SyncTcpReq::OnFrameRefused(uint64_t length) {
  if (!is_outgoing() && !routed_) {
    // Anyone can open a connection and say this: counted, not logged each
    // time.
    g_unrouted_frames.Refuse();
    return;
  }
  SyncMessageSocket::OnFrameRefused(length);
}

void SyncTcpReq::AddWaiting(uint64_t bytes) {
  qv_assert(network_lock_held());
  waiting_messages_++;
  waiting_bytes_ += bytes;
  if (!reading_held() && (waiting_messages_ >= kMaxWaitingMessages || waiting_bytes_ >= kMaxWaitingBytes)) {
    g_held_reading.Refuse();
    HoldReading(true);
  }
}

void SyncTcpReq::EndWaiting(uint64_t bytes) {
  qv_assert(network_lock_held());
  waiting_messages_--;
  waiting_bytes_ -= std::min(bytes, waiting_bytes_);
  if (reading_held() && waiting_messages_ < kMaxWaitingMessages && waiting_bytes_ < kMaxWaitingBytes) {
    HoldReading(false);
  }
}

SyncTcpReqWaiting::SyncTcpReqWaiting(SyncTcpReq* request, uint64_t bytes) { Begin(request, bytes); }

void SyncTcpReqWaiting::Begin(SyncTcpReq* request, uint64_t bytes) {
  End();
  if (!request) return;
  NetworkLock lock;
  request_ = request;
  bytes_ = bytes;
  request_->AddWaiting(bytes_);
}

void SyncTcpReqWaiting::End() {
  if (!request_) return;
  NetworkLock lock;
  request_->EndWaiting(bytes_);
  request_ = nullptr;
}

void SyncTcpReq::OnError() {
  if (labelled()) Log(false, "eof - %s", error() ? get_error_text(error()) : "closed by the peer");
  PostEnd();
}

void SyncTcpReq::CloseItself() {
  Close();
  PostEnd();
}

void SyncTcpReq::PostEnd() {
  if (end_posted_ || shut_down_ || callback_.expired()) return;
  end_posted_ = true;
  SyncMessageThread::PostMessage(new SyncConnThreadMessage(this, nullptr, 0));
}

void SyncTcpReq::on_connect() {
  if (!is_outgoing() || callback_.expired()) return;
  EncryptHandler* h = encryption_handler();
  // A managed folder's peers speak only inside tunnels, whose handshake
  // proves the user its access list checks: a direct connection of a
  // managed key only ever opens a tunnel, and its owner is never told it
  // connected.
  if (h && folder_key_ && folder_key_->GetKind() == FolderKey::kManaged) return;
  bool ready = h ? h->GetKeyType() != 0 : has_flag(kSockTunnelled) && state() == kTcpConnected;
  if (ready) SyncMessageThread::PostMessage(new SyncConnThreadMessage(this, int32_t{0}));
}

void SyncTcpReq::on_encryption_status(int32_t status) {
  if (status == 0 || callback_.expired()) return;
  SyncMessageThread::PostMessage(new SyncConnThreadMessage(this, status));
}

void SyncTcpReq::LogLine(bool by_default, const qstring& text) const {
  const char* transport = transport_name(transport_kind());
  uint16_t tag = remote_id_.GetShortId();
  if (by_default)
    log_info(kLogRequests, "SyncReq[%p][%s] [%04X]: %s", this, transport, tag, text);
  else
    log_debug(kLogRequests, "SyncReq[%p][%s] [%04X]: %s", this, transport, tag, text);
}

// ---------------------------------------------------------------------------
// Keys kept beside the request

qstring GetShareIdHex(const FolderKey& key) {
  Vector<uint8_t> id = key.GetShareId();
  qstring text = hex_encode(id.begin(), static_cast<size_t>(id.size()));
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}
