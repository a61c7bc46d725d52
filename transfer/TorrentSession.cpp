// The transfer session (see TorrentSession.h): the transfer list, the tick,
// the binding of the peer port, port mapping and the orderly stop.
#include "transfer/TorrentSession.h"

#include <cstring>

#include "foundation/Clock.h"
#include "foundation/Random.h"
#include "foundation/qvlog.h"
#include "net/BandwidthChannel.h"
#include "net/LocalInterface.h"
#include "net/NetworkConfig.h"
#include "net/UDPSocketManager.h"
#include "net/network.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "transfer/PeerConnection.h"
#include "transfer/PeerListenConnection.h"
#include "transfer/TorrentFile.h"
#include "transfer/diskio.h"

namespace {

// Random ports are drawn from 10000 to 65000.
constexpr uint32_t kFirstRandomPort = 10000;
// Random binds start between 10000 and 64999 (the draw is r % 55000 + 10000), and the walk in
// BindPeerPort can step up to this port before it wraps back to 10000.
constexpr uint32_t kLastRandomPort = 65000;
// The walk is capped at 55000 tries, so one full lap covers nearly the whole range once. A start
// at 64999, for example, tries 64999 and 65000, then goes on from 10000.
constexpr uint32_t kRandomPortTries = 55000;
// The count is taken down by one on each UpdatePortMapping call, which Tick makes once per passing
// second. The UPnP mapping is then renewed after about 1200 calls, or sooner when the local
// address changes.
constexpr int64_t kUpnpRefreshSeconds = 1200;

// Filled in by SetPortMappers. Any hook may be null, so each caller checks a hook before calling
// it.
PortMapperCalls g_mappers;  // guarded by the network lock

// Compares only the 16-byte address field and ignores the port. This lets BindListenPorts match
// the bound address against one whose port is 0.
bool same_ip(const SockAddr& a, const SockAddr& b) { return memcmp(a.addr, b.addr, 16) == 0; }

}  // namespace

// Built on the first call (a function-local static, so the initialisation is thread-safe) and
// never deleted.
TorrentSession* TorrentSession::Instance() {
  static TorrentSession* instance = new TorrentSession;
  return instance;
}

TorrentSession::TorrentSession(UDPSocketManager* udp) : udp_(udp) {}

TorrentSession::~TorrentSession() { CloseListenPorts(); }

// A session built without its own manager uses the global IPv4 one. BindListenPorts binds the IPv6
// manager only in that case.
UDPSocketManager* TorrentSession::udp_manager() const { return udp_ ? udp_ : udp_manager_v4(); }

// ---------------------------------------------------------------------------
// The transfer list

bool TorrentSession::HasTransfers() const {
  // Takes the network lock itself, while the other list calls assert that the caller already holds
  // it.
  NetworkLock lock;
  return !torrents_.empty();
}

void TorrentSession::AddTorrentFile(TorrentFile* torrent) {
  qv_assert(network_lock_held());
  // Duplicates are caught only by this assert.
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

// Moves the last transfer into the freed slot, so removal is cheap but the list order changes. A
// transfer that is not listed is ignored.
void TorrentSession::RemoveTorrentFile(TorrentFile* torrent) {
  qv_assert(network_lock_held());
  for (size_t i = 0; i < torrents_.size(); i++) {
    if (torrents_[i] != torrent) continue;
    torrents_[i] = torrents_.back();
    torrents_.pop_back();
    return;
  }
}

// Walks from the end, because Remove may shrink the list. When a removal drops more than the
// current entry, the index check skips the slots that no longer exist.
void TorrentSession::RemoveAllTorrentFiles() {
  NetworkLock lock;
  // Removing may take a transfer off the list at once.
  for (size_t i = torrents_.size(); i > 0; i--) {
    if (i > torrents_.size()) continue;
    torrents_[i - 1]->Remove();
  }
}

void TorrentSession::RemoveFolderTorrentFiles(const Vector<uint8_t>& folder_id) {
  NetworkLock lock;
  for (size_t i = torrents_.size(); i > 0; i--) {
    if (i > torrents_.size()) continue;
    const Vector<uint8_t>& id = torrents_[i - 1]->folder_id();
    // Ids match only when their lengths and every byte are equal.
    if (id.size() == folder_id.size() && memcmp(id.begin(), folder_id.begin(), size_t(id.size())) == 0)
      torrents_[i - 1]->Remove();
  }
}

// ---------------------------------------------------------------------------
// The tick

void TorrentSession::Tick(bool second_passed, uint32_t /*elapsed_ms*/) {
  qv_assert(network_lock_held());
  // Disk jobs that completed for the network thread run first, so the transfers tick with their
  // results already applied.
  DiskIO::RunCompletedJobs(DiskIO::NetworkOwnerId());
  if (second_passed) {
    DiskIO::WakeIf(IsShuttingDown());
    UpdatePortMapping();
  }
  // Once stopping, transfers no longer tick. Completions and port mapping still run above, and
  // port mapping carries the removal of mappings.
  if (IsShuttingDown()) return;
  // A transfer removed meanwhile shortens the walk.
  for (size_t i = 0; i < torrents_.size(); i++) torrents_[i]->Tick(second_passed);
  if (!second_passed) return;
  ApplyRateLimits();
  // Counts passing seconds; every 60th one refreshes the peers' minute rates.
  if (++minute_counter_ >= 60) {
    minute_counter_ = 0;
    UpdatePeerMinuteRates();
  }
}

void TorrentSession::ApplyRateLimits() {
  const GlobalBandwidthChannels& c = global_bandwidth_channels();
  // Peer traffic over TCP outside the local network is limited by the
  // global channel alone.
  if (c.internet_tcp) c.internet_tcp->send_limit = c.internet_tcp->receive_limit = 0;
  if (c.global) {
    // The settings are in KiB/s. For example, 50 becomes 51200 bytes/s, and the widening to
    // int64_t keeps large values from overflowing.
    c.global->send_limit = int64_t{g_settings.max_ul_rate} * 1024;
    c.global->receive_limit = int64_t{g_settings.max_dl_rate} * 1024;
  }
}

void TorrentSession::UpdatePeerMinuteRates() {
  qv_assert(network_lock_held());
  for (TorrentFile* t : torrents_) {
    for (PeerConnection* p : t->peers()) {
      if (!p->handshake_completed) continue;
      // Bytes per second over the last minute: for example, 6000 bytes gives 100.
      float rate = static_cast<float>(p->minute_bytes) / 60.0f;
      // The first two minutes stand alone; later ones are smoothed.
      p->minute_average = p->minutes_measured < 2 ? rate : rate / 3.0f + p->minute_average * 2.0f / 3.0f;
      if (p->minutes_measured < 2) p->minutes_measured++;
      p->minute_bytes = 0;
    }
  }
}

// ---------------------------------------------------------------------------
// The peer port

int TorrentSession::BindPeerPort(const SockAddr& address) {
  // A configured port gets a single attempt, and its error is returned as is.
  if (g_settings.bind_port != 0) {
    SockAddr at = address;
    at.port = static_cast<uint16_t>(g_settings.bind_port);
    return listen_v4_->bind(at);
  }
  uint32_t r = 0;
  // Falls back to the tick count when no random bytes are available.
  if (random_bytes(&r, sizeof r) != sizeof r) r = get_tick_count();
  uint32_t port = r % (kLastRandomPort - kFirstRandomPort) + kFirstRandomPort;
  int err = 0;
  for (uint32_t tries = 0; tries < kRandomPortTries; tries++, port++) {
    if (port > kLastRandomPort) port = kFirstRandomPort;
    SockAddr at = address;
    at.port = static_cast<uint16_t>(port);
    err = listen_v4_->bind(at);
    if (err == 0) {
      // Records the port that was won, so later binds reuse it and the UDP and IPv6 listeners
      // follow it.
      g_settings.bind_port = listen_v4_->get_port();
      return 0;
    }
  }
  // When every try fails, the error of the last bind is returned.
  return err;
}

void TorrentSession::BindListenPorts(bool force) {
  NetworkLock lock;
  // The address of the interface "bind_interface" names (as for outgoing
  // connections), else every address.
  SockAddr address = SockAddr::from_ip4(0, 0);
  // The interface address is used only when it is IPv4, since this listener is IPv4.
  if (!g_settings.bind_interface.empty() && network_config().bind_address.is_v4())
    address = network_config().bind_address.to_v4();
  address.port = 0;

  // No rebind is needed when the listener is already on the same IP and the configured port; only
  // `force` overrides this.
  bool unchanged = listen_v4_ && g_settings.bind_port != 0 && same_ip(listen_v4_->bound_address(), address) &&
                   listen_v4_->get_port() == g_settings.bind_port;
  // The IPv6 listener follows "net.disable_incoming_ipv6" at every
  // application of the settings, not only when the port moves: switched on,
  // it closes; switched off, it comes beside a listening IPv4 one.
  const bool v6_wanted = !g_settings.net_disable_incoming_ipv6;
  if (!v6_wanted && listen_v6_) {
    delete listen_v6_;
    listen_v6_ = nullptr;
  }
  bool bind_v6 = v6_wanted && !listen_v6_;
  // A new IPv6 listener is bound below: at once when the IPv4 port stays, otherwise only after the
  // IPv4 bind succeeds.
  if (bind_v6) listen_v6_ = new PeerListenConnection;
  if (!unchanged || force) {
    if (!listen_v4_) listen_v4_ = new PeerListenConnection;
    int err = BindPeerPort(address);
    // The IPv6 listener takes the port the IPv4 one got.
    bind_v6 = err == 0 && listen_v6_;
    if (err != 0) {
      SockAddr at = address;
      at.port = static_cast<uint16_t>(g_settings.bind_port);
      log_error("TCP port bind failed %A: (%d) %s", &at, err, get_error_text(err));
    }
    // The datagram port follows the configured number even when the TCP
    // bind failed.
    if (UDPSocketManager* udp = udp_manager()) {
      SockAddr at = address;
      at.port = static_cast<uint16_t>(g_settings.bind_port);
      udp->bind(at);
    }
    if (UDPSocketManager* udp6 = udp_ ? nullptr : udp_manager_v6()) {
      SockAddr v6 = SockAddr::any();
      v6.port = static_cast<uint16_t>(g_settings.bind_port);
      udp6->bind(v6);
    }
  }
  // This also covers the unchanged case, where a newly created IPv6 listener takes the current
  // port.
  if (bind_v6) {
    SockAddr v6 = SockAddr::any();
    v6.port = static_cast<uint16_t>(g_settings.bind_port);
    listen_v6_->bind(v6);
  }
  // The web interface's own listener is re-created with the web layer.
  if (force && settings_.upnp) last_upnp_ = -1;
  UpdatePortMapping();
  // Each peer past its handshake has its local rate limit applied again under the new settings.
  for (TorrentFile* t : torrents_)
    for (PeerConnection* p : t->peers())
      if (p->handshake_completed) p->ApplyLocalRateLimit();
}

void TorrentSession::CloseListenPorts() {
  NetworkLock lock;
  delete listen_v4_;
  delete listen_v6_;
  listen_v4_ = listen_v6_ = nullptr;
}

// ---------------------------------------------------------------------------
// Port mapping

void TorrentSession::SetPortMappers(const PortMapperCalls& calls) {
  NetworkLock lock;
  g_mappers = calls;
}

PortMapperCalls TorrentSession::PortMappers() {
  NetworkLock lock;
  return g_mappers;
}

void TorrentSession::UpdatePortMapping() {
  NetworkLock lock;
  port_mapping_steps_++;
  // last_upnp_ is -1, 0 or 1; a change in the upnp setting, or a forced -1, counts as changed.
  bool changed = last_upnp_ != (settings_.upnp ? 1 : 0);
  if (changed) {
    last_upnp_ = settings_.upnp ? 1 : 0;
    refresh_countdown_ = 0;
  } else if (refresh_countdown_ > 0) {
    refresh_countdown_--;
  }
  if (settings_.upnp && !upnp_shutting_down_) {
    uint32_t address = settings_.local_address_override ? settings_.local_address_override : get_local_ip4();
    bool worker_busy = g_mappers.upnp_busy && g_mappers.upnp_busy();
    // Refreshes when the countdown reaches 0 or the local address moves. While the worker is busy
    // nothing changes here, so the same condition is tried again on the next call.
    if (!worker_busy && (refresh_countdown_ == 0 || address != upnp_address_)) {
      if (address != upnp_address_) {
        SockAddr from = SockAddr::from_ip4(upnp_address_, 0), to = SockAddr::from_ip4(address, 0);
        if (upnp_address_)
          log_error("Changing IP address from %a to %a", &from, &to);
        else
          log_error("UPNP: Using IP address %a", &to);
        upnp_address_ = address;
      }
      refresh_countdown_ = kUpnpRefreshSeconds;
      // The countdown is reset even when no address is known, so with address 0 no mapping is
      // attempted until it runs out.
      if (address && g_mappers.upnp_map)
        g_mappers.upnp_map(address, static_cast<uint16_t>(g_settings.bind_port), settings_.upnp_tcp_only);
    }
  }
  // Switching on maps the port by NAT-PMP; switching off removes what
  // either mapper made (leaving it would keep the port forwarded).
  if (changed && !upnp_shutting_down_ && last_upnp_ == 1 && g_mappers.natpmp_restart &&
      !(g_mappers.natpmp_busy && g_mappers.natpmp_busy()))
    g_mappers.natpmp_restart(settings_.local_address_override, static_cast<uint16_t>(g_settings.bind_port));
  // Port 0 asks each mapper to remove its mapping; it is sent only to a mapper that reports a
  // mapped TCP port.
  if (changed && !upnp_shutting_down_ && last_upnp_ == 0) {
    if (natpmp_tcp_.load() && g_mappers.natpmp_restart) g_mappers.natpmp_restart(settings_.local_address_override, 0);
    if (upnp_tcp_.load() && g_mappers.upnp_map) g_mappers.upnp_map(upnp_address_, 0, settings_.upnp_tcp_only);
  }
  // The steps run while stopping too: they carry the removals.
  if (g_mappers.second_step) g_mappers.second_step();
}

void TorrentSession::SetMappedPorts(uint16_t natpmp_tcp, uint16_t natpmp_udp, uint16_t upnp_tcp, uint16_t upnp_udp) {
  // NAT-PMP ports take precedence over UPnP ones. The log line is written only when the effective
  // TCP or UDP port changes.
  uint16_t tcp = GetMappedPort(true), udp = GetMappedPort(false);
  natpmp_tcp_ = natpmp_tcp;
  natpmp_udp_ = natpmp_udp;
  upnp_tcp_ = upnp_tcp;
  upnp_udp_ = upnp_udp;
  if (GetMappedPort(true) != tcp || GetMappedPort(false) != udp)
    log_info(16, "External ports: TCP %d, UDP %d", GetExternalPort(true), GetExternalPort(false));
}

void TorrentSession::SetExternalAddress(uint32_t ip) {
  // Ignores 0, LAN addresses and repeats of the address already known, so each new external
  // address is logged once.
  if (ip == 0 || is_lan_addr(ip) || ip == external_ip_.load()) return;
  SockAddr address = SockAddr::from_ip4(ip, 0);
  log_info(16, "External address %a", &address);
  external_ip_ = ip;
}

uint16_t TorrentSession::GetMappedPort(bool tcp) const {
  uint16_t natpmp = tcp ? natpmp_tcp_.load() : natpmp_udp_.load();
  return natpmp ? natpmp : tcp ? upnp_tcp_.load() : upnp_udp_.load();
}

uint16_t TorrentSession::GetExternalPort(bool tcp) const {
  uint16_t mapped = GetMappedPort(tcp);
  // With no mapping, peers are told the locally bound port.
  return mapped ? mapped : static_cast<uint16_t>(g_settings.bind_port);
}

// ---------------------------------------------------------------------------
// Proxies, settings, start-up

bool TorrentSession::UseProxyForDns() const {
  NetworkLock lock;  // the proxy table's lock
  return g_settings.no_local_dns && g_proxy_settings.type != 0;
}

bool TorrentSession::OnlyProxiedConnections() const {
  NetworkLock lock;
  return g_settings.only_proxied_conns && g_proxy_settings.type != 0;
}

void TorrentSession::InitTransferTotals(bool skip_save) {
  if (!skip_save && !Settings::Save()) log_error("TorrentSession: the settings were not saved");
  // The totals start from those held in the settings (tu, td), saved first unless skip_save.
  SetStartTotals(g_settings.tu, g_settings.td);
}

bool TorrentSession::GetTeredoAddress(SockAddr* address) const {
  *address = SockAddr::any();
  return false;
}

// ---------------------------------------------------------------------------
// Shutdown

void TorrentSession::Shutdown() {
  NetworkLock lock;
  // Only the first call does the work, so GetShutdownState can call this repeatedly.
  if (shutting_down_.exchange(true)) return;
  upnp_shutting_down_ = true;
  if (g_mappers.stopping) g_mappers.stopping();
  // Port 0 removes the mappings the mappers made, before the peers are disconnected.
  if (upnp_tcp_.load() && g_mappers.upnp_map) g_mappers.upnp_map(upnp_address_, 0, settings_.upnp_tcp_only);
  if (natpmp_tcp_.load() && g_mappers.natpmp_restart) g_mappers.natpmp_restart(settings_.local_address_override, 0);
  for (size_t i = 0; i < torrents_.size(); i++) torrents_[i]->DisconnectAllPeers();
  // Wakes the disk I/O thread so queued jobs can drain toward the stop.
  DiskIO::Wake();
}

// Returns bit 2 while any transfer's storage still has pending disk jobs and bit 8 while the UPnP
// worker is busy. A result of 0 means nothing is left to wait for.
uint32_t TorrentSession::GetShutdownState() {
  NetworkLock lock;
  Shutdown();
  uint32_t state = 0;
  for (TorrentFile* t : torrents_)
    if (t->storage().pending_jobs() != 0) state |= 2;
  if (g_mappers.upnp_busy && g_mappers.upnp_busy()) state |= 8;
  return state;
}
