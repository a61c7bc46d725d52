// A folder's discovery: the registry, pings in both forms, the seconds tick,
// peers from outside and incoming tunnel requests (see SyncDiscovery.h).
#include "sync/SyncDiscovery.h"

#include <algorithm>

#include "crypto/FolderKey.h"
#include "crypto/SyncPacket.h"
#include "files/FolderJournal.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "net/NetworkState.h"
#include "net/UDPSocketManager.h"
#include "net/network.h"
#include "runtime/UsageCounters.h"
#include "sync/DiscoveryPeer.h"
#include "sync/FileSyncBroadcastSocket.h"
#include "sync/FolderConfig.h"
#include "sync/SyncPeer.h"

namespace {

constexpr uint32_t kLogMask = 0x4000;

// Every live discovery in creation order, guarded by the network lock;
// never destroyed, as the network thread may outlive statics.
std::vector<SyncDiscovery*>& registry() {
  static auto* all = new std::vector<SyncDiscovery*>;
  return *all;
}

// Runs `step` on every registered discovery in registration order, without
// the lock, passing over one that an earlier step ended (a folder's answer
// may end another folder).
template <typename Step>
void for_each_registered(Step step) {
  std::vector<SyncDiscovery*> all;
  {
    NetworkLock lock;
    all = registry();
  }
  for (SyncDiscovery* d : all) {
    {
      NetworkLock lock;
      const std::vector<SyncDiscovery*>& now = registry();
      if (std::find(now.begin(), now.end(), d) == now.end()) continue;
    }
    step(d);
  }
}

bool same_share(const Vector<uint8_t>& share, const uint8_t* id, size_t length) {
  return length > 0 && static_cast<size_t>(share.size()) == length && memcmp(share.begin(), id, length) == 0;
}

// Share ids waiting for the next multicast ping (sync thread only).
std::vector<Vector<uint8_t>>& pending_broadcast() {
  static auto* pending = new std::vector<Vector<uint8_t>>;
  return *pending;
}

bool same_bytes(const BencEntity* e, const Vector<uint8_t>& bytes) {
  size_t n = 0;
  const char* p = e && e->is_string() ? e->get_bytes(&n) : nullptr;
  return p && n == static_cast<size_t>(bytes.size()) && memcmp(p, bytes.begin(), n) == 0;
}

bool is_message(const BencEntity& message, const char* name) {
  size_t n = 0;
  const BencEntity* m = message.is_dict() ? message.find("m") : nullptr;
  const char* text = m && m->is_string() ? m->get_bytes(&n) : nullptr;
  return text && n == strlen(name) && memcmp(text, name, n) == 0;
}

// The process's own network: request channels, the UDP socket manager and
// the multicast sockets.
class NetworkDiscoveryIo : public DiscoveryIo {
 public:
  SyncTcpReq* OpenTunnelRequest(std::weak_ptr<SyncTcpReqCallback> callback, const std::shared_ptr<FolderKey>& key,
                                const PeerID& remote, const SockAddr& to, int32_t transport,
                                const BencEntity& message) override {
    SyncTcpReq* r = SyncTcpReq::CreateForDevice(std::move(callback), key, remote, 0);
    r->Connect(to, transport);
    // It waits in the request's send buffer until the connection is up.
    r->SendMessage(message);
    return r;
  }
  void SendMessage(SyncTcpReq* request, const BencEntity& message) override { request->SendMessage(message); }
  void SendDatagram(const SockAddr& to, const Vector<uint8_t>& bytes) override {
    NetworkLock lock;
    if (UDPSocketManager* udp = udp_manager_for(to))
      udp->send(to, nullptr, bytes.begin(), static_cast<size_t>(bytes.size()));
  }
  void SendMulticast(const Vector<uint8_t>& bytes) override {
    ::SendMulticast(bytes.begin(), static_cast<size_t>(bytes.size()));
  }
  uint16_t UdpPort() override {
    NetworkLock lock;
    UDPSocketManager* udp = udp_manager_v4();
    return udp ? udp->bound_address().port : 0;
  }
};

DiscoveryIo* g_io = nullptr;

}  // namespace

void SetDiscoveryIo(DiscoveryIo* io) { g_io = io; }

DiscoveryIo& GetDiscoveryIo() {
  static NetworkDiscoveryIo network;
  return g_io ? *g_io : network;
}

// ---------------------------------------------------------------------------
// Life and registry

SyncDiscovery::SyncDiscovery(std::shared_ptr<FolderKey> folder_key, SyncDiscoveryCallback* callback,
                             std::weak_ptr<SyncTcpReqCallback> request_callback, const DiscoverySettings* settings)
    : folder_key_(std::move(folder_key)),
      config_(std::make_unique<FolderDiscoveryConfig>(folder_key_)),
      callback_(callback),
      request_callback_(std::move(request_callback)),
      self_ref_(this, [](SyncTcpReqCallback*) {}),
      settings_(settings) {
  if (folder_key_) share_id_ = folder_key_->GetShareId();
  tag_ = get_folder_log_id(share_id_.begin(), static_cast<size_t>(share_id_.size()));
  if (!settings_) {
    static const DiscoverySettings kDefaults;
    settings_ = &kDefaults;
  }
  if (settings_->use_tracker) AnnounceToTracker(false);
  NetworkLock lock;
  registry().push_back(this);
}

SyncDiscovery::~SyncDiscovery() {
  SyncTracker::Unregister(this);
  {
    NetworkLock lock;
    std::erase(registry(), this);
    self_ref_.reset();
  }
  std::vector<std::shared_ptr<DiscoveryPeer>> peers = std::move(peers_);
  peers_.clear();
  for (auto& p : peers) p->Release();
}

void SyncDiscovery::set_config(std::unique_ptr<DiscoveryConfig> config) {
  config_ = config ? std::move(config) : std::make_unique<FolderDiscoveryConfig>(folder_key_);
}

SyncDiscovery* SyncDiscovery::FindByShare(const uint8_t* share, size_t length) {
  NetworkLock lock;
  for (SyncDiscovery* d : registry())
    if (same_share(d->share_id_, share, length)) return d;
  return nullptr;
}

std::shared_ptr<FolderKey> SyncDiscovery::FindFolderKey(const uint8_t* share, size_t length) {
  NetworkLock lock;
  SyncDiscovery* d = FindByShare(share, length);
  return d ? d->folder_key() : nullptr;
}

std::weak_ptr<SyncTcpReqCallback> SyncDiscovery::RouteByShare(const uint8_t* share, size_t length) {
  std::vector<std::pair<Vector<uint8_t>, std::weak_ptr<SyncTcpReqCallback>>> copy;
  {
    NetworkLock lock;
    copy.reserve(registry().size());
    for (SyncDiscovery* d : registry()) copy.emplace_back(d->share_id_, d->self_ref_);
  }
  for (const auto& [id, target] : copy)
    if (same_share(id, share, length)) return target;
  return {};
}

bool SyncDiscovery::DispatchPacket(const BencEntity& packet, const SockAddr& from) {
  bool handled = false;
  for_each_registered([&](SyncDiscovery* d) {
    if (d->OnPacket(packet, from)) handled = true;
  });
  return handled;
}

void SyncDiscovery::TickAll() {
  for_each_registered([](SyncDiscovery* d) { d->SecondsTick(); });
  SendBroadcastPing();
  SyncTracker::SecondsTick();
}

void SyncDiscovery::SetupMulticastMembership() { OpenMulticastSockets(); }

void SyncDiscovery::ExpireAll() {
  qv_assert(network_lock_held());
  std::vector<SyncDiscovery*> all = registry();
  for (SyncDiscovery* d : all) d->ExpirePeers(true);
}

void SyncDiscovery::ResetBroadcastCounts() {
  NetworkLock lock;
  for (SyncDiscovery* d : registry()) d->broadcast_count_ = 0;
}

// ---------------------------------------------------------------------------
// Peers

std::shared_ptr<DiscoveryPeer> SyncDiscovery::FindPeer(const PeerID& id) const {
  for (const auto& p : peers_)
    if (p->id() == id) return p;
  return nullptr;
}

std::shared_ptr<DiscoveryPeer> SyncDiscovery::NewPeer(const PeerID& id, bool ping_endpoints) {
  auto p = std::make_shared<DiscoveryPeer>(this, id, ping_endpoints);
  peers_.push_back(p);
  return p;
}

void SyncDiscovery::RemovePeerAt(size_t index) {
  std::shared_ptr<DiscoveryPeer> p = peers_[index];
  peers_.erase(peers_.begin() + static_cast<ptrdiff_t>(index));
  p->Release();
}

void SyncDiscovery::ExpirePeers(bool force) {
  for (size_t i = 0; i < peers_.size();) {
    std::shared_ptr<DiscoveryPeer> p = peers_[i];
    if (!force && !p->IsExpired()) {
      i++;
      continue;
    }
    log_debug(kLogMask, "SD[%04X]: peer %s expired", tag_, p->id().ToHex().c_str());
    // Releasing may call the owner, which may change the list.
    RemovePeerAt(i);
    i = 0;
  }
}

void SyncDiscovery::AddEndpoint(const SockAddr& address) {
  if (peers_.size() >= kMaxPeers) {
    log_debug(kLogMask, "SD[%04X]: Max peers reached, skipping %A", tag_, &address);
    return;
  }
  if (address == SockAddr::any()) return;
  for (const auto& p : peers_) {
    if (!p->HasEndpoint(address)) continue;
    // A known host's address is no longer one that only pings named.
    p->Vouch(address);
    return;
  }
  // Its id is unknown until it answers a ping; then the device that pings
  // from this address takes its place.
  NewPeer(PeerID(), true)->FindOrAddEndpoint(address, false);
}

void SyncDiscovery::AddPeer(const PeerID& id, const SockAddr& address) {
  if (peers_.size() >= kMaxPeers) {
    log_debug(kLogMask, "SD[%04X]: Max peers reached, skipping peer %A", tag_, &address);
    return;
  }
  if (address == SockAddr::any()) return;
  for (const auto& p : peers_) {
    if (!p->HasEndpoint(address) && p->id() != id) continue;
    if (p->id() == id) p->Vouch(address);
    return;
  }
  NewPeer(id, true)->FindOrAddEndpoint(address, false);
}

void SyncDiscovery::RemovePeer(const PeerID& id) {
  NetworkLock lock;
  for (size_t i = 0; i < peers_.size(); i++) {
    if (peers_[i]->id() != id) continue;
    RemovePeerAt(i);
    return;
  }
}

// ---------------------------------------------------------------------------
// Pings

bool SyncDiscovery::OnPacket(const BencEntity& packet, const SockAddr& from) {
  bool mine = same_bytes(packet.find("share"), share_id_);
  if (!mine) {
    const BencEntity* shares = packet.find("shares");
    if (shares && shares->is_list())
      for (int64_t i = 0; i < shares->list_size() && !mine; i++) mine = same_bytes(shares->list_at(i), share_id_);
  }
  if (!mine || !is_message(packet, "ping")) return false;
  HandlePing(packet, from);
  return true;
}

void SyncDiscovery::HandlePing(const BencEntity& packet, const SockAddr& from) {
  ExpirePeers(false);
  const BencEntity* peer = packet.find("peer");
  size_t n = 0;
  const char* id_bytes = peer && peer->is_string() ? peer->get_bytes(&n) : nullptr;
  if (!id_bytes || n != PeerID::kSize) {
    assert_failed(__FILE__, __LINE__);
    log_debug(kLogMask, "SD[%04X]: ping without a device id from %A", tag_, &from);
    return;
  }
  PeerID id(reinterpret_cast<const uint8_t*>(id_bytes));
  if (id == PeerID::Own()) return;
  SockAddr address = from;
  bool broadcast = false;
  if (const BencEntity* port = packet.find("port")) {
    int64_t p = port->as_int64(0);
    if (p >= 1 && p <= 65535) {
      address.port = static_cast<uint16_t>(p);
      broadcast = true;
    }
  }
  log_debug(kLogMask, "SD[%04X]: Got ping (broadcast: %d) from peer %A (%H)", tag_, broadcast, &address, id.data());
  usage_count(UsageCounter::kPingsReceived);
  std::shared_ptr<DiscoveryPeer> p = FindPeer(id);
  bool created = false;
  if (!p) {
    if (peers_.size() >= kMaxPeers) {
      log_debug(kLogMask, "SD[%04X]: Max peers reached, skipping ping from peer %A", tag_, &address);
      return;
    }
    // A device that found this one first is not pinged back.
    p = NewPeer(id, false);
    created = true;
  }
  p->OnPing(address, broadcast);
  // An address learnt without an id, or from a device that changed its id,
  // now belongs to the device that pinged from it (when it took the
  // address), vouched for as it was.
  bool vouched = false;
  const bool taken = p->HasEndpoint(address);
  for (size_t i = 0; taken && i < peers_.size();) {
    if (peers_[i] != p && peers_[i]->HasEndpoint(address)) {
      vouched = vouched || peers_[i]->Vouched(address);
      RemovePeerAt(i);
      continue;
    }
    i++;
  }
  if (vouched) p->Vouch(address);
  if (created) p->Tick();
}

void SyncDiscovery::QueueBroadcastPing() {
  if (!NetworkState::GetInstance()->IsWifiOrWired()) return;
  if (!settings_->use_lan_broadcast || (DiscoveryFeatures() & 0x1)) return;
  if (++broadcast_count_ <= kBroadcastSeconds) pending_broadcast().push_back(share_id_);
}

void SyncDiscovery::SendBroadcastPing() {
  std::vector<Vector<uint8_t>>& pending = pending_broadcast();
  if (pending.empty()) return;
  log_debug(kLogMask, "Sending broadcast ping for %d shares", static_cast<int>(pending.size()));
  BencEntity ping;
  ping.init_dict();
  ping.set_string("m", "ping");
  ping.set_string("peer", PeerID::Own().data(), PeerID::kSize);
  BencEntity* shares = ping.set_list("shares");
  for (const Vector<uint8_t>& s : pending) shares->list_append_bytes(s);
  ping.set_int("port", GetDiscoveryIo().UdpPort());
  pending.clear();
  GetDiscoveryIo().SendMulticast(BuildPacket(ping));
}

void SyncDiscovery::SecondsTick() {
  NetworkLock lock;
  ExpirePeers(false);
  if (NetworkState::GetInstance()->GetKind() == kNetworkNone) return;
  QueueBroadcastPing();
  // A peer's tick may tell the owner, which may change the list.
  std::vector<std::shared_ptr<DiscoveryPeer>> peers = peers_;
  for (auto& p : peers)
    if (std::find(peers_.begin(), peers_.end(), p) != peers_.end()) p->Tick();
  if (settings_->use_tracker || (settings_->use_relay && !(DiscoveryFeatures() & 0x8))) config_->RequestIfDue();
  if (settings_->use_tracker) AnnounceToTracker(false);
}

// ---------------------------------------------------------------------------
// Incoming requests

void SyncDiscovery::OnRequest(SyncTcpReq* request, BencEntity& message) {
  NetworkLock lock;
  SockAddr remote = request->get_peer_addr();
  int32_t transport = request->transport_kind();
  if (!TransportAllowed(transport, remote)) {
    log_debug(kLogMask, "tranpsport \"%S\" is disabled", transport_name(transport));
    request->Cancel();
    return;
  }
  if (request->is_outgoing() || !is_message(message, "tunnel_connect")) {
    // Not a tunnel request: it belongs to the owner from now on.
    request->SetCallback(request_callback_);
    if (std::shared_ptr<SyncTcpReqCallback> owner = request_callback_.lock()) owner->OnRequest(request, message);
    return;
  }
  // Every refusal comes before the answer: once "tunnel_accept" has gone
  // out the other side treats the connection as a tunnel.
  const uint8_t* p = message.get_bytes_of_size("p", PeerID::kSize);
  if (!p) {
    log_error("SD[%04X]: tunnel request from %A without a device id, refused", tag_, &remote);
    request->Cancel();
    return;
  }
  PeerID id(p);
  // As with pings: this device is never its own peer.
  if (id == PeerID::Own()) {
    log_error("SD[%04X]: tunnel request from %A with this device's id, refused", tag_, &remote);
    request->Cancel();
    return;
  }
  std::shared_ptr<DiscoveryPeer> peer = FindPeer(id);
  if (!peer && peers_.size() >= kMaxPeersForRequests) {
    log_debug(kLogMask, "SD[%04X]: Max peers reached, refusing tunnel from %A", tag_, &remote);
    request->Cancel();
    return;
  }
  BencEntity accept;
  DiscoveryPeer::InitTunnelMessage(&accept, "tunnel_accept");
  GetDiscoveryIo().SendMessage(request, accept);
  if (!peer) peer = NewPeer(id, false);
  peer->set_version(DiscoveryPeer::ParseVersion(message));
  request->SetRemoteVersion(peer->version());
  peer->AddTunnel(request, false);
}

SyncTcpReq* SyncDiscovery::CreateRequest(std::weak_ptr<SyncTcpReqCallback> callback,
                                         const std::shared_ptr<SyncPeer>& peer) {
  SyncTcpReq* request = SyncTcpReq::Create(std::move(callback), folder_key_, peer);
  // The peer's address names the tunnel that carries the new channel. A
  // peer record that went away leaves nothing to reach: the request ends.
  if (!request->ConnectToPeer()) {
    NetworkLock lock;
    request->on_error(kErrNetUnreach, false, "the peer is gone");
  }
  return request;
}
