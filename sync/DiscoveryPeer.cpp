// Discovery peers: endpoints, pings, tunnel tries, tunnels and expiry (see
// DiscoveryPeer.h).
#include "sync/DiscoveryPeer.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "crypto/SyncPacket.h"
#include "foundation/Clock.h"
#include "foundation/RefusalLog.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "net/NetworkState.h"
#include "net/network.h"
#include "runtime/settings.h"
#include "sync/SyncDiscovery.h"

namespace {

// The mask passed to every log_debug call in this file.
constexpr uint32_t kLogMask = 0x4000;

// Used by FindOrAddEndpoint when a peer already holds kMaxEndpoints addresses and none is stale
// enough to drop.
RefusalLog g_endpoints_full("Discovery: a new address of a device refused, it has too many recent ones");
RefusalLog g_tries_held_back("Discovery: tunnel tries to addresses known only from pings held back");

}  // namespace

// A function-local static, built on first use with the burst and the per-second rate, so every
// peer in the process draws from the same budget.
TokenBucket& DiscoveryPeer::PingTryBudget() {
  static TokenBucket budget(kPingTriesBurst, kPingTriesPerSecond);
  return budget;
}

// Without debug options the result is 0, and no transport is switched off.
uint32_t DiscoveryFeatures() {
  const DebugOptions* o = DebugOptions::get();
  return o ? o->features_mask() : 0;
}

namespace {

// Which of a reach's kinds a step takes: those over datagrams, those not,
// or all of them.
enum class Datagrams { kOnly, kNone, kAny };

// A kind must belong to the reach. For kOnly it must also be carried over datagrams, and for kNone
// it must not be.
bool takes(int32_t kind, TransportReach reach, Datagrams datagrams) {
  if (transport_reach(kind) != reach) return false;
  if (datagrams == Datagrams::kAny) return true;
  return transport_over_udp(kind) == (datagrams == Datagrams::kOnly);
}

// The kinds of a reach, in kind order (their rows say which).
std::vector<int32_t> kinds_of(TransportReach reach, Datagrams datagrams = Datagrams::kAny) {
  // Kinds are scanned upward from 0, so the result is in ascending kind order.
  std::vector<int32_t> kinds;
  for (int32_t kind = 0; kind < kTransportKinds; kind++)
    if (takes(kind, reach, datagrams)) kinds.push_back(kind);
  return kinds;
}

// -1 when the reach has no kind that passes the datagram filter.
int32_t first_kind_of(TransportReach reach, Datagrams datagrams = Datagrams::kAny) {
  std::vector<int32_t> kinds = kinds_of(reach, datagrams);
  return kinds.empty() ? -1 : kinds.front();
}

}  // namespace

int32_t TransportPriority(int32_t transport, const SockAddr& address) {
  return transport_rank(transport, address.is_lan());
}

bool TransportAllowed(int32_t transport, const SockAddr& address) {
  // What comes over a tunnel comes over one that exists.
  if (transport_reach(transport) != kReachInsideTunnel && !transport_usable(transport)) return false;
  // Any debug bit that matches the transport's off bits rules it out.
  if (DiscoveryFeatures() & transport_off_features(transport)) return false;
  // Addresses that are not on the local network pass this step; local-network ones need the
  // setting.
  return !address.is_lan() || g_settings.net_allow_lan_connections;
}

int32_t TunnelPriority(const TunnelConnection& tunnel) {
  return TransportPriority(tunnel.transport_kind(), tunnel.remote());
}

PeerRoute RouteOfTunnel(int32_t transport, const SockAddr& remote, bool listed_by_tracker) {
  // A relay transport gives kRelay even when the remote is on the local network, because that
  // check comes first.
  if (transport == kTransportRelay) return PeerRoute::kRelay;
  if (remote.is_lan()) return PeerRoute::kLan;
  return listed_by_tracker ? PeerRoute::kTracker : PeerRoute::kDirect;
}

TunnelRank RankOf(const TunnelConnection& tunnel) {
  TunnelRank r;
  r.priority = TunnelPriority(tunnel);
  r.owner = tunnel.owner_id();
  r.transport = tunnel.transport_kind();
  r.v4 = tunnel.remote().is_v4();
  return r;
}

// The ordering is strict: a tunnel never ranks before itself, and equal ranks give false both
// ways, so stable_sort keeps their order. For example, priorities 5 and 3 put the first tunnel
// ahead, whatever its owner.
bool RanksBefore(const TunnelRank& a, const TunnelRank& b) {
  if (a.priority != b.priority) return a.priority > b.priority;
  // Owner ids are compared byte by byte, and the greater id goes first.
  if (int c = memcmp(a.owner.data(), b.owner.data(), PeerID::kSize)) return c > 0;
  // Two tunnels one device opened over transports of equal rank: arrival
  // order differs between the two ends, so it cannot decide.
  if (a.transport != b.transport) return a.transport > b.transport;
  // IPv6 goes before IPv4; two IPv4 or two IPv6 tunnels compare equal here.
  return !a.v4 && b.v4;
}

// ---------------------------------------------------------------------------
// Requests held by attempts

void SocketRef::reset(SyncTcpReq* socket) {
  // Setting the pointer it already holds returns at once, so the hold is neither dropped nor added
  // a second time.
  if (socket == socket_) return;
  NetworkLock lock;
  // The old hold is released before the new one is added, all under the network lock.
  if (socket_) socket_->release_hold();
  socket_ = socket;
  if (socket_) socket_->add_hold();
  network_wake();
}

void TransportAttempt::Clear() {
  // The request is cancelled while the hold still keeps it, and the hold is dropped only
  // afterwards.
  if (SyncTcpReq* r = request.get()) {
    r->Cancel();
    request.reset();
  }
  established = last_attempt = 0;
  count = 0;
}

void TransportAttempt::ClearCounters() {
  established = last_attempt = 0;
  count = 0;
}

// ---------------------------------------------------------------------------
// Endpoints

void DiscoveryPeer::PeerAddr::Set(const SockAddr& address, int32_t addr_kind) {
  // A fresh PeerAddr has kind kAddrNone, so its first Set always goes through. Setting the same
  // address again keeps its attempts.
  if (address == addr && kind != kAddrNone) return;
  if (address == SockAddr::any()) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  addr = address;
  // Kind 0 means classify the address: local-network addresses become kAddrLan, all others
  // kAddrOther.
  kind = addr_kind ? addr_kind : address.is_lan() ? kAddrLan : kAddrOther;
  attempts.clear();
  Reset();
  // Default-constructs one entry for each kind of the reach (relay-server kinds for a relay), so
  // IsExhausted and IsExpired find an entry per kind.
  for (int32_t transport : kinds_of(kind == kAddrRelay ? kReachRelayServer : kReachAddress)) attempts[transport];
}

void DiscoveryPeer::PeerAddr::Reset() {
  // Resetting counts as news, so the endpoint gets another kEndpointLifeSeconds before it can
  // expire.
  last_seen = seconds_clock();
  pings_sent = pings_received = 0;
  unanswered = true;
  for (auto& [transport, attempt] : attempts) attempt.Clear();
}

void DiscoveryPeer::PeerAddr::ResetCounters() {
  last_seen = seconds_clock();
  pings_sent = pings_received = 0;
  unanswered = true;
  for (auto& [transport, attempt] : attempts) attempt.ClearCounters();
}

void DiscoveryPeer::PeerAddr::ResetExhausted() {
  for (auto& [transport, attempt] : attempts)
    if (IsExhausted(transport) && !attempt.request.get()) attempt.Clear();
}

bool DiscoveryPeer::PeerAddr::IsExhausted(int32_t transport) const {
  if (!TransportAllowed(transport, addr)) return true;
  auto it = attempts.find(transport);
  // A transport with no entry counts as not exhausted.
  if (it == attempts.end()) return false;
  const TransportAttempt& a = it->second;
  // For example, count 4 with no request and nothing established is exhausted; the same count with
  // an established tunnel is not.
  return !a.request.get() && a.established == 0 && a.count >= kMaxTries;
}

bool DiscoveryPeer::PeerAddr::IsExpired(bool first_generation) const {
  if (seconds_clock() - last_seen <= kEndpointLifeSeconds) return false;
  // A first-generation peer's endpoint expires as soon as kEndpointLifeSeconds pass without news.
  if (first_generation) return true;
  // A relay's kinds; at an address the kinds over datagrams once pings were
  // answered, else the others.
  std::vector<int32_t> kinds = kind == kAddrRelay   ? kinds_of(kReachRelayServer)
                               : pings_received > 0 ? kinds_of(kReachAddress, Datagrams::kOnly)
                                                    : kinds_of(kReachAddress, Datagrams::kNone);
  // For example, an address last seen 70 seconds ago whose pings were answered, with one datagram
  // transport at count 2, is not yet expired.
  for (int32_t transport : kinds)
    if (!IsExhausted(transport)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// The peer

DiscoveryPeer::DiscoveryPeer(SyncDiscovery* discovery, const PeerID& id, bool ping_endpoints)
    : discovery_(discovery), peer_id_(id), ping_endpoints_(ping_endpoints), reset_time_(seconds_clock()) {}

DiscoveryPeer::~DiscoveryPeer() {
  // A peer the discovery never released (it still held tunnels when the
  // last reference went) lets them go without telling anyone.
  NetworkLock lock;
  // Lost tunnels are taken out first, so Detach is called only on tunnels still in tunnels_.
  TakeOutLost();
  for (TunnelConnection* t : tunnels_) t->Detach();
  tunnels_.clear();
}

void DiscoveryPeer::Release() {
  SyncDiscovery* d = discovery_;
  // Once discovery_ is cleared, a second Release does nothing, and Tick and OnRequest return
  // early.
  if (!d) return;
  // The folder is told before the network lock is taken.
  if (!peer_id_.IsZero() && d->callback()) d->callback()->OnPeerLost(peer_id_);
  NetworkLock lock;
  TakeOutLost();
  for (TunnelConnection* t : tunnels_) t->Detach();
  tunnels_.clear();
  // Clear cancels every request in flight on the endpoints and the relay and drops their holds.
  for (auto& e : endpoints_)
    for (auto& [transport, attempt] : e->attempts) attempt.Clear();
  if (relay_endpoint_)
    for (auto& [transport, attempt] : relay_endpoint_->attempts) attempt.Clear();
  discovery_ = nullptr;
}

const std::vector<TunnelConnection*>& DiscoveryPeer::tunnels() {
  // Closes reported by the network thread are applied before the list is returned, so HasTunnel
  // sees them.
  TakeOutLost();
  return tunnels_;
}

void DiscoveryPeer::TakeOutLost() {
  NetworkLock lock;
  // Records that a loss was applied, so the next Tick still reacts to it even if another caller
  // took the tunnels out first.
  if (!lost_tunnels_.empty()) lost_seen_ = true;
  for (TunnelConnection* lost : lost_tunnels_)
    tunnels_.erase(std::remove(tunnels_.begin(), tunnels_.end(), lost), tunnels_.end());
  lost_tunnels_.clear();
}

bool DiscoveryPeer::Beats(int32_t priority) {
  // For example, with a best priority of 4, a priority of 4 beats only while there is no tunnel,
  // and 5 always beats. best_priority_ only rises, so after a loss new tries still need the best
  // priority reached so far.
  return HasTunnel() ? priority > best_priority_ : priority >= best_priority_;
}

std::shared_ptr<DiscoveryPeer::PeerAddr> DiscoveryPeer::FindOrAddEndpoint(const SockAddr& address, bool reset,
                                                                          bool from_ping) {
  // Null for the any address, which Set would refuse.
  if (address == SockAddr::any()) return nullptr;
  for (auto& e : endpoints_) {
    if (e->addr != address) continue;
    if (reset) e->Reset();
    // A ping never makes an existing endpoint ping_only; any other source clears the flag.
    if (!from_ping) e->ping_only = false;
    return e;
  }
  // A full list first tries to make room by dropping a stale endpoint; otherwise the address is
  // refused and logged.
  if (endpoints_.size() >= kMaxEndpoints && !DropStaleEndpoint()) {
    g_endpoints_full.Refuse();
    return nullptr;
  }
  auto e = std::make_shared<PeerAddr>();
  // kAddrNone lets Set classify the address as local-network or other.
  e->Set(address, kAddrNone);
  e->ping_only = from_ping;
  endpoints_.push_back(e);
  return e;
}

bool DiscoveryPeer::DropStaleEndpoint() {
  const int64_t now = seconds_clock();
  auto stale = endpoints_.end();
  for (auto it = endpoints_.begin(); it != endpoints_.end(); ++it) {
    const PeerAddr& e = **it;
    // Only endpoints without news for longer than kEndpointLifeSeconds are candidates.
    if (now - e.last_seen <= kEndpointLifeSeconds) continue;
    bool busy = false;
    // An endpoint with a request in flight or an established tunnel on any transport is kept.
    for (const auto& [transport, attempt] : e.attempts) busy = busy || attempt.request.get() || attempt.established;
    if (busy) continue;
    if (stale == endpoints_.end() || e.last_seen < (*stale)->last_seen) stale = it;
  }
  if (stale == endpoints_.end()) return false;
  log_debug(kLogMask, "PD[%04X] [%04X]: address %A not seen for a while, dropped for a new one",
            discovery_ ? discovery_->tag() : 0, peer_id_.GetShortId(), &(*stale)->addr);
  // Endpoints are shared_ptrs, so a copy such as the one Tick walks stays valid after the erase.
  endpoints_.erase(stale);
  return true;
}

bool DiscoveryPeer::HasEndpoint(const SockAddr& address) const {
  for (const auto& e : endpoints_)
    if (e->addr == address) return true;
  return false;
}

void DiscoveryPeer::Vouch(const SockAddr& address) {
  for (auto& e : endpoints_)
    if (e->addr == address) e->ping_only = false;
}

bool DiscoveryPeer::Vouched(const SockAddr& address) const {
  for (const auto& e : endpoints_)
    if (e->addr == address && !e->ping_only) return true;
  return false;
}

void DiscoveryPeer::OnPing(const SockAddr& address, bool broadcast) {
  // Debug bit 0x1 switches off direct transports, and pings are then ignored entirely.
  if (DiscoveryFeatures() & 0x1) return;
  std::shared_ptr<PeerAddr> e = FindOrAddEndpoint(address, false, true);
  if (!e) return;
  // Any ping counts as news and as an answer, so SendPing stops pinging this endpoint.
  e->last_seen = seconds_clock();
  e->pings_received++;
  e->unanswered = false;
  // A broadcast ping only refreshes the endpoint; it neither reports the peer nor frees attempts.
  if (broadcast || !discovery_) return;
  if (!peer_id_.IsCurrentGeneration()) {
    // Older devices take no tunnels: they are reported from their pings.
    if (SyncDiscoveryCallback* cb = discovery_->callback())
      cb->OnPeerFound(peer_id_, address, first_kind_of(kReachAddress, Datagrams::kOnly), true, version_,
                      Vector<uint8_t>());
  } else if (!HasTunnel()) {
    // A current-generation peer without a tunnel gets fresh tries at an address that has just
    // shown it is reachable.
    e->ResetExhausted();
  }
}

void DiscoveryPeer::SendPing(PeerAddr& e) {
  int64_t now = seconds_clock();
  // At most one ping per second of the clock. The pings_sent check lets the first ping after a
  // reset go out even in the second of the last one.
  if (e.last_ping_sent == now && e.pings_sent) return;
  // A connection over datagrams made: the pings are done.
  for (int32_t t : kinds_of(kReachAddress, Datagrams::kOnly)) {
    auto it = e.attempts.find(t);
    if (it != e.attempts.end() && it->second.established) return;
  }
  // No ping once the endpoint expired, when this peer does not ping endpoints, or after the
  // address answered.
  if (e.IsExpired(!peer_id_.IsCurrentGeneration()) || !ping_endpoints_ || !e.unanswered) return;
  // Pings use priority 4 on the local network and 3 elsewhere. The check happens before counting,
  // so sends go on while pings_sent is 10 and stop at 11.
  if (!Beats(e.kind == kAddrLan ? 4 : 3) || e.pings_sent > kMaxPings) return;
  if (e.kind != kAddrLan && e.kind != kAddrOther) return;  // relays are never pinged
  BencEntity ping;
  ping.init_dict();
  ping.set_string("m", "ping");
  ping.set_string("peer", PeerID::Own().data(), PeerID::kSize);
  ping.set_bytes("share", discovery_->share_id());
  // The time and count are recorded before the datagram is sent.
  e.last_ping_sent = now;
  e.pings_sent++;
  log_debug(kLogMask, "PD[%04X] [%04X]: Sending ping to \"%A\"", discovery_->tag(), peer_id_.GetShortId(), &e.addr);
  GetDiscoveryIo().SendDatagram(e.addr, BuildPacket(ping));
}

void DiscoveryPeer::TryTunnel(PeerAddr& e, int32_t transport) {
  // operator[] creates the entry if the transport had none.
  TransportAttempt& a = e.attempts[transport];
  if (!TransportAllowed(transport, e.addr) || a.request.get() || a.established || a.count >= kMaxTries) return;
  int64_t now = seconds_clock();
  // For example, a try at second 100 blocks this transport until second 110. last_attempt 0 means
  // never tried.
  if (a.last_attempt && now - a.last_attempt < kRetrySeconds) return;
  if (!Beats(TransportPriority(transport, e.addr))) return;
  // Only endpoints known solely from pings draw on the process-wide budget.
  if (e.ping_only && !PingTryBudget().Take(now)) {
    // Counted once per endpoint until its try goes out.
    if (!e.held_back) g_tries_held_back.Refuse();
    e.held_back = true;
    return;
  }
  // A try is going out, so the next hold-back is logged again.
  e.held_back = false;
  BencEntity message;
  InitTunnelMessage(&message, "tunnel_connect");
  log_debug(kLogMask, "PD[%04X] [%04X]: checking tunnel connection to peer, transport: %s, endpoint: %A",
            discovery_->tag(), peer_id_.GetShortId(), transport_name(transport), &e.addr);
  // The request carries a weak pointer to this peer, and its answer comes back through OnRequest.
  SyncTcpReq* request = GetDiscoveryIo().OpenTunnelRequest(weak_from_this(), discovery_->folder_key(), peer_id_, e.addr,
                                                           transport, message);
  // The SocketRef hold keeps the request alive while it is in flight and marks the attempt busy
  // for IsExhausted and DropStaleEndpoint.
  a.request.reset(request);
  a.count++;
  a.last_attempt = now;
}

void DiscoveryPeer::Tick() {
  if (!discovery_) return;
  NetworkLock lock;
  // A loss may have been taken out by an earlier look at the tunnels; the
  // tick still reacts to it.
  bool had_lost = lost_seen_ || !lost_tunnels_.empty();
  lost_seen_ = false;
  // The best tunnel is recomputed; if none is left, the folder hears of the loss and the counters
  // are cleared so tries can start again.
  if (had_lost) {
    UpdateBestTunnel();
    if (!HasTunnel()) {
      if (!peer_id_.IsZero() && discovery_->callback()) discovery_->callback()->OnPeerLost(peer_id_);
      ResetAttempts();
    }
  }
  // Checked again because the callback above may run before the steps below, which use discovery_.
  if (!discovery_) return;
  // After UpdateBestTunnel the first tunnel is the best, and only that one gets a keep-alive.
  if (HasTunnel()) tunnels_.front()->SendKeepAlive();
  NetworkKind kind = NetworkState::GetInstance()->GetKind();
  // Endpoints may be added while pings go out: walk a copy.
  std::vector<std::shared_ptr<PeerAddr>> endpoints = endpoints_;
  for (auto& e : endpoints) {
    // Local-network endpoints are skipped while there is no network or only a mobile one.
    if (e->kind == kAddrLan && (kind == kNetworkNone || kind == kNetworkMobile)) continue;
    SendPing(*e);
    // Older-generation peers are only pinged; they get no tunnel tries.
    if (!peer_id_.IsCurrentGeneration()) continue;
    // The kinds over datagrams only once the address answered a ping.
    for (int32_t transport : kinds_of(kReachAddress))
      if (!transport_over_udp(transport) || e->pings_received > 0) TryTunnel(*e, transport);
  }
  // The relay is tried only once at least 5 seconds have passed since the last reset, relays are
  // enabled and not switched off by debug bit 0x8, and there is still no tunnel.
  if (seconds_clock() - reset_time_ > 5 && discovery_->settings().use_relay && !(DiscoveryFeatures() & 0x8) &&
      !HasTunnel()) {
    SockAddr relay = discovery_->config().ChooseRelay(PeerID::Own(), peer_id_);
    // A new relay endpoint with fresh attempts replaces the old one whenever the chosen relay
    // changes.
    if (relay != SockAddr::any() && (!relay_endpoint_ || relay_endpoint_->addr != relay)) {
      auto e = std::make_shared<PeerAddr>();
      e->Set(relay, kAddrRelay);
      relay_endpoint_ = e;
    }
    if (relay_endpoint_)
      for (int32_t transport : kinds_of(kReachRelayServer)) TryTunnel(*relay_endpoint_, transport);
  }
}

bool DiscoveryPeer::IsExpired() {
  // A peer with a tunnel never expires.
  if (HasTunnel()) return false;
  bool first_generation = !peer_id_.IsCurrentGeneration();
  for (const auto& e : endpoints_) {
    if (e->IsExpired(first_generation)) continue;
    for (const auto& [transport, attempt] : e->attempts)
      if (TransportPriority(transport, e->addr) >= best_priority_ && !e->IsExhausted(transport)) return false;
  }
  // A peer that once reached a priority above 0, or that cannot use a relay, expires once its
  // endpoints are spent.
  if (best_priority_ > 0 || !discovery_ || !discovery_->settings().use_relay || (DiscoveryFeatures() & 0x8))
    return true;
  // Without a relay endpoint yet, the peer waits for one to be chosen.
  if (!relay_endpoint_) return false;
  return relay_endpoint_->IsExpired(first_generation);
}

void DiscoveryPeer::ResetExhausted() {
  if (!peer_id_.IsCurrentGeneration() || HasTunnel()) return;
  for (auto& e : endpoints_) e->ResetExhausted();
  if (relay_endpoint_) relay_endpoint_->ResetExhausted();
  // Moving reset_time_ makes relay tries wait another 5 seconds in Tick.
  reset_time_ = seconds_clock();
}

void DiscoveryPeer::ResetAttempts() {
  if (!peer_id_.IsCurrentGeneration() || HasTunnel()) return;
  for (auto& e : endpoints_)
    for (auto& [transport, attempt] : e->attempts)
      if (TransportPriority(transport, e->addr) >= best_priority_) attempt.ClearCounters();
  // The relay endpoint's counters are cleared whatever its priority.
  if (relay_endpoint_) relay_endpoint_->ResetCounters();
  reset_time_ = seconds_clock();
}

uint32_t DiscoveryPeer::ParseVersion(const BencEntity& message) {
  size_t n = 0;
  const BencEntity* v = message.find("v");
  const char* text = v && v->is_string() ? v->get_bytes(&n) : nullptr;
  // A missing or non-string "v" gives 0x1030000, which is 1.3.0.
  if (!text) return 0x1030000;
  char buf[32];
  // Copied into a 31-byte buffer with a terminator, because the bytes need not end in one.
  n = std::min(n, sizeof buf - 1);
  memcpy(buf, text, n);
  buf[n] = 0;
  unsigned major = 0, minor = 0, build = 0;
  if (sscanf(buf, "%u.%u.%u", &major, &minor, &build) < 1) return 0x1030000;
  // Major and minor keep 8 bits each and build keeps 16. For example, "2.3.7" gives 0x02030007,
  // and "3" alone gives 0x03000000.
  return (major & 0xFF) << 24 | (minor & 0xFF) << 16 | (build & 0xFFFF);
}

void DiscoveryPeer::InitTunnelMessage(BencEntity* message, const char* name) {
  message->init_dict();
  message->set_string("m", name);
  message->set_string("v", "2.3.7");
  message->set_string("p", PeerID::Own().data(), PeerID::kSize);
}

// ---------------------------------------------------------------------------
// Tunnels

void DiscoveryPeer::OnRequest(SyncTcpReq* request, BencEntity& message) {
  if (!discovery_) return;
  TransportAttempt* attempt = nullptr;
  int32_t transport = -1;
  SockAddr endpoint;
  auto holds = [&](PeerAddr& e) {
    for (auto& [t, a] : e.attempts) {
      if (a.request.get() != request) continue;
      attempt = &a;
      transport = t;
      endpoint = e.addr;
      return true;
    }
    return false;
  };
  // The relay endpoint is searched first, then each endpoint until one holds the request.
  if (!(relay_endpoint_ && holds(*relay_endpoint_)))
    for (auto& e : endpoints_)
      if (holds(*e)) break;
  // A request that no attempt holds is not this peer's, and it is ignored.
  if (!attempt) return;
  NetworkLock lock;
  // The attempt is no longer in flight, whatever the answer turns out to be.
  attempt->request.reset();
  size_t n = 0;
  const char* m = message.is_dict() ? message.get_bytes("m", &n) : nullptr;
  // Only an exact 13-byte "tunnel_accept" counts as acceptance.
  if (m && n == 13 && memcmp(m, "tunnel_accept", 13) == 0) {
    version_ = ParseVersion(message);
    request->SetRemoteVersion(version_);
    attempt->established = seconds_clock();
    AddTunnel(request, true);
    return;
  }
  // A refused try stays counted, so after kMaxTries such answers the transport is exhausted.
  attempt->established = 0;
  const char* status = request->error() ? get_error_text(request->error()) : "Connection has been closed by a peer";
  log_debug(kLogMask,
            "PD[%04X] [%04X]: failed to open %s tunnel - endpoint: %A, status: \"%s\", enc: %s, "
            "socket: %p, tunnels: %Lu",
            discovery_->tag(), peer_id_.GetShortId(), transport_name(transport), &endpoint, status,
            request->get_encryption_name(), request, uint64_t{tunnels_.size()});
  request->Cancel();
}

void DiscoveryPeer::OnError(SyncTcpReq*, int32_t code) {
  // The error code goes to the folder's callback; nothing in the peer changes.
  if (discovery_ && discovery_->callback()) discovery_->callback()->OnPeerConnError(peer_id_, code);
}

void DiscoveryPeer::OnTunnelClosed(TunnelConnection* tunnel) {
  qv_assert(network_lock_held());
  // Called on the network thread, so the tunnel is only queued here; TakeOutLost removes it from
  // tunnels_ under the network lock.
  lost_tunnels_.push_back(tunnel);
  SockAddr remote = tunnel->remote();
  log_debug(kLogMask,
            "PD[%04X] [%04X]: Lost tunnel[%p] - id: %u, transport: %s, status: \"%s\", "
            "endpoint: %A, encryption: %s",
            discovery_ ? discovery_->tag() : 0, peer_id_.GetShortId(), tunnel, tunnel->id(),
            transport_name(tunnel->transport_kind()), tunnel->error() ? get_error_text(tunnel->error()) : "closed",
            &remote, tunnel->get_encryption_name());
}

void DiscoveryPeer::AddTunnel(SyncTcpReq* request, bool opened_here) {
  NetworkLock lock;
  TakeOutLost();
  // A closed request or a released peer makes no tunnel.
  if (!discovery_ || request->state() == kTcpClosed) return;
  // The opener's id, so both ends record the same owner and RanksBefore orders them alike.
  PeerID owner = opened_here ? PeerID::Own() : peer_id_;
  auto* tunnel = new TunnelConnection(*request, this, discovery_->folder_key(), owner, peer_id_);
  tunnels_.push_back(tunnel);
  request->Cancel();
  SockAddr remote = tunnel->remote();
  log_debug(kLogMask,
            "PD[%04X] [%04X]: Got tunnel[%p] - endpoint: %A, id: %u, transport: %s, enc: %s, "
            "total tunnels: %Lu",
            discovery_->tag(), peer_id_.GetShortId(), tunnel, &remote, tunnel->id(),
            transport_name(tunnel->transport_kind()), tunnel->get_encryption_name(), uint64_t{tunnels_.size()});
  // A new tunnel may now be the best, so the folder is told again.
  UpdateBestTunnel();
}

PeerRoute DiscoveryPeer::RouteOf(const TunnelConnection& tunnel) const {
  const SockAddr remote = tunnel.remote();
  bool listed = false;
  // The route counts as tracker-listed if any endpoint at the tunnel's remote address came from a
  // tracker.
  for (const auto& e : endpoints_) listed = listed || (e->addr == remote && e->from_tracker);
  return RouteOfTunnel(tunnel.transport_kind(), remote, listed);
}

void DiscoveryPeer::UpdateBestTunnel() {
  qv_assert(network_lock_held());
  TakeOutLost();
  if (tunnels_.empty() || !discovery_) return;
  // Both devices sort alike and so prefer the same tunnel.
  std::stable_sort(tunnels_.begin(), tunnels_.end(),
                   [](TunnelConnection* a, TunnelConnection* b) { return RanksBefore(RankOf(*a), RankOf(*b)); });
  TunnelConnection* best = tunnels_.front();
  int32_t priority = TunnelPriority(*best);
  SockAddr address = best->remote();
  // The reported address carries the tunnel's id in its scope.
  address.scope = best->id();
  log_debug(kLogMask,
            "PD[%04X] [%04X]: best tunnel now is [%p] - endpoint: %A, transport: %s, enc: %s, "
            "tunnels: %Lu",
            discovery_->tag(), peer_id_.GetShortId(), best, &address, transport_name(best->transport_kind()),
            best->get_encryption_name(), uint64_t{tunnels_.size()});
  for (size_t i = 0; i < endpoints_.size(); i++) {
    if (endpoints_[i]->addr.compare(address) != 0) continue;
    // Moves the matching endpoint to the front and keeps the others in order. For example, A, B, C
    // with a match at index 2 becomes C, A, B.
    std::rotate(endpoints_.begin(), endpoints_.begin() + static_cast<ptrdiff_t>(i),
                endpoints_.begin() + static_cast<ptrdiff_t>(i) + 1);
    break;
  }
  if (SyncDiscoveryCallback* cb = discovery_->callback())
    cb->OnPeerFound(peer_id_, address, first_kind_of(kReachInsideTunnel), priority > 1, version_,
                    best->remote_user_id());
  // best_priority_ only rises. For example, a best of 5 followed by a tunnel of 3 keeps 5.
  best_priority_ = std::max(best_priority_, priority);
  // After the peer is found: how the tunnel reaches it.
  if (SyncDiscoveryCallback* cb = discovery_->callback())
    cb->OnPeerRoute(peer_id_, best->transport_kind(), RouteOf(*best));
}
