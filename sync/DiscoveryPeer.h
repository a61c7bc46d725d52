// A discovery peer: one remote device that may hold a folder, the addresses
// (endpoints) at which it may be reached, the tunnel attempts over each
// transport, and the tunnels made. Its tick pings endpoints, tries tunnels
// and reacts to lost ones; its best tunnel is what the folder hears of.
// Everything runs on the sync thread with the core lock, and under the
// network lock where it touches requests or tunnels, except OnTunnelClosed
// (network thread).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "foundation/SockAddr.h"
#include "foundation/TokenBucket.h"
#include "sync/PeerID.h"
#include "sync/PeerRoute.h"
#include "sync/SyncTcpReq.h"
#include "sync/TunnelConnection.h"

class BencEntity;
class SyncDiscovery;

// The debug feature bits that switch transports off: 0x1 every direct
// transport, 0x2 zRT, 0x4 TCP, 0x8 relays, 0x20 zRT2.
uint32_t DiscoveryFeatures();

// Ways to reach a peer, larger is better (the transport's rank in the
// transport table): TCP 5 on a local-network address and 2 otherwise, zRT
// and zRT2 4 and 3, a relay 1.
int32_t TransportPriority(int32_t transport, const SockAddr& address);
// The transport may be used for the address: its layer is there (the
// transport table), the debug feature bits allow it, and a local-network
// address needs "net.allow_lan_connections". A transport whose layer is not
// registered is never allowed.
bool TransportAllowed(int32_t transport, const SockAddr& address);
// The priority of a tunnel: its carrying transport and remote address.
int32_t TunnelPriority(const TunnelConnection& tunnel);

// How a tunnel over `transport` to `remote` reaches the device, as the user
// is told: over a relay, on the local network, at an address a tracker
// listed, or directly.
PeerRoute RouteOfTunnel(int32_t transport, const SockAddr& remote, bool listed_by_tracker);

// What both ends of a tunnel know alike about it, in the order a peer's
// tunnels are sorted so that both devices prefer the same one: the higher
// priority, then the greater opener id, then the higher transport kind
// (zRT2 before zRT: they rank alike), then IPv6 before IPv4.
struct TunnelRank {
  int32_t priority = 0;
  PeerID owner;
  int32_t transport = 0;
  bool v4 = true;
};
TunnelRank RankOf(const TunnelConnection& tunnel);
bool RanksBefore(const TunnelRank& a, const TunnelRank& b);

// One hold on a request connection, so that the network thread does not
// free it while an attempt refers to it. Set and dropped under the network
// lock (taken here).
class SocketRef {
 public:
  SocketRef() = default;
  ~SocketRef() { reset(); }
  SocketRef(const SocketRef&) = delete;
  SocketRef& operator=(const SocketRef&) = delete;

  SyncTcpReq* get() const { return socket_; }
  // Holds `socket` instead (null: nothing).
  void reset(SyncTcpReq* socket = nullptr);

 private:
  SyncTcpReq* socket_ = nullptr;
};

// One endpoint's tries over one transport.
struct TransportAttempt {
  int64_t established = 0;   // seconds a tunnel was accepted through it; 0: none
  int64_t last_attempt = 0;  // seconds of the last "tunnel_connect"
  SocketRef request;         // the request in flight
  int32_t count = 0;         // tries since the last reset

  // Cancels a request in flight and forgets everything.
  void Clear();
  // Forgets the tries; a request in flight stays.
  void ClearCounters();
};

class DiscoveryPeer : public SyncTcpReqCallback,
                      public TunnelConnectionCallback,
                      public std::enable_shared_from_this<DiscoveryPeer> {
 public:
  // Tries per endpoint and transport before it is left until a reset, and
  // the seconds between two tries.
  static constexpr int32_t kMaxTries = 4;
  static constexpr int64_t kRetrySeconds = 10;
  // Unicast pings to one endpoint between resets: at most this many + 1.
  static constexpr uint32_t kMaxPings = 10;
  // An endpoint without news for longer than this may expire.
  static constexpr int64_t kEndpointLifeSeconds = 60;
  // Addresses one peer keeps. An honest device has a few (its local-network
  // addresses, what stored records and other devices tell); a ping may name
  // any port, so beyond this a new address takes the place of the oldest
  // one not seen for kEndpointLifeSeconds, or is refused.
  static constexpr size_t kMaxEndpoints = 16;
  // Tunnel tries to ping-only addresses, for the whole process: this many at
  // once, then this many a second. A spoofed ping can make this device
  // connect anywhere; with this pace it connects at most once a second.
  // Devices on the local network that announce themselves get their first
  // tries at once (the burst covers a busy network's start).
  static constexpr int64_t kPingTriesBurst = 32;
  static constexpr int64_t kPingTriesPerSecond = 1;
  // The pace of those tries (sync thread only).
  static TokenBucket& PingTryBudget();

  enum AddrKind : int32_t { kAddrNone = 0, kAddrLan = 1, kAddrOther = 2, kAddrRelay = 3 };

  struct PeerAddr {
    SockAddr addr;
    int64_t last_seen = 0;
    int64_t last_ping_sent = 0;
    uint32_t pings_sent = 0;
    uint32_t pings_received = 0;
    bool unanswered = true;
    std::map<int32_t, TransportAttempt> attempts;
    int32_t kind = kAddrNone;
    // Known only from pings (whose source and port anyone can forge): its
    // tunnel tries are paced for the whole process. Cleared once a known
    // host, a stored record or another device names the address.
    bool ping_only = false;
    // A try was held back by that pace and not yet made.
    bool held_back = false;
    // A tracker listed the address (what the user is told of the route).
    bool from_tracker = false;

    // Takes the address (never the any address) with its kind, or the
    // classified one for kind 0; drops every attempt and resets.
    void Set(const SockAddr& address, int32_t addr_kind);
    // News now, no pings, unanswered, every attempt cleared.
    void Reset();
    // The same, but requests in flight stay.
    void ResetCounters();
    // Clears the attempts that are exhausted.
    void ResetExhausted();
    // No request in flight, nothing established and every try used, or the
    // transport not allowed here.
    bool IsExhausted(int32_t transport) const;
    bool IsExpired(bool first_generation) const;
  };

  DiscoveryPeer(SyncDiscovery* discovery, const PeerID& id, bool ping_endpoints);
  ~DiscoveryPeer() override;

  const PeerID& id() const { return peer_id_; }
  uint32_t version() const { return version_; }
  void set_version(uint32_t version) { version_ = version; }
  bool ping_endpoints() const { return ping_endpoints_; }
  int32_t best_priority() const { return best_priority_; }
  int64_t reset_time() const { return reset_time_; }
  const std::vector<std::shared_ptr<PeerAddr>>& endpoints() const { return endpoints_; }
  const std::shared_ptr<PeerAddr>& relay_endpoint() const { return relay_endpoint_; }
  // The live tunnels, best first after each choice (network lock held).
  const std::vector<TunnelConnection*>& tunnels();
  bool HasTunnel() { return !tunnels().empty(); }

  // The endpoint with this address and port (reset first when asked), or a
  // new one at the end; null for the any address, and when the peer holds
  // kMaxEndpoints addresses of which none may make room. `from_ping`: the
  // address comes from a ping (a new endpoint is ping_only); any other
  // source vouches for an endpoint already there.
  std::shared_ptr<PeerAddr> FindOrAddEndpoint(const SockAddr& address, bool reset, bool from_ping = false);
  bool HasEndpoint(const SockAddr& address) const;
  // The endpoint at this address and port is no longer only ping-learned.
  void Vouch(const SockAddr& address);
  // The endpoint at this address was named by something other than a ping.
  bool Vouched(const SockAddr& address) const;

  // A ping arrived from `address`.
  void OnPing(const SockAddr& address, bool broadcast);
  // Once a second: lost tunnels, the best tunnel's keep-alive, pings and
  // tunnel tries per endpoint, the relay.
  void Tick();
  bool IsExpired();
  // Only for a current-generation peer without tunnels: the exhausted
  // attempts of every endpoint become free again (a tracker listed the peer).
  void ResetExhausted();
  // Only for a current-generation peer without tunnels: every attempt at or
  // above the best priority reached is cleared (requests kept).
  void ResetAttempts();

  // A request of this peer was accepted ("tunnel_accept") or carried the
  // other side's "tunnel_connect": its connection becomes a tunnel.
  // `opened_here`: this device sent "tunnel_connect".
  void AddTunnel(SyncTcpReq* request, bool opened_here);
  void UpdateBestTunnel();
  // The discovery lets the peer go: the folder hears it lost (unless the id
  // is all zero) and every tunnel is detached and closed.
  void Release();

  // SyncTcpReqCallback: the answer to this peer's own tunnel request.
  void OnRequest(SyncTcpReq* request, BencEntity& message) override;
  void OnError(SyncTcpReq* request, int32_t code) override;
  // TunnelConnectionCallback (network thread).
  void OnTunnelClosed(TunnelConnection* tunnel) override;

  // A peer record's version from "v" ("major.minor.build"), 1.3.0 without.
  static uint32_t ParseVersion(const BencEntity& message);
  // A message of the tunnel exchange ("tunnel_connect", "tunnel_accept"):
  // its name, this device's version and id.
  static void InitTunnelMessage(BencEntity* message, const char* name);

 private:
  void SendPing(PeerAddr& endpoint);
  void TryTunnel(PeerAddr& endpoint, int32_t transport);
  void TakeOutLost();
  // RouteOfTunnel for the tunnel and what the peer's endpoints know of its
  // remote address.
  PeerRoute RouteOf(const TunnelConnection& tunnel) const;
  // Drops the endpoint seen longest ago, when it is older than
  // kEndpointLifeSeconds and has no request in flight nor a tunnel; false
  // when none may go.
  bool DropStaleEndpoint();
  // The priority beats the peer's: above the best while it has tunnels, at
  // least the best while it has none.
  bool Beats(int32_t priority);

  SyncDiscovery* discovery_;
  PeerID peer_id_;
  uint32_t version_ = 0x1020000;
  bool ping_endpoints_;
  int64_t reset_time_;
  int32_t best_priority_ = 0;
  std::vector<std::shared_ptr<PeerAddr>> endpoints_;
  std::shared_ptr<PeerAddr> relay_endpoint_;
  std::vector<TunnelConnection*> tunnels_;
  std::vector<TunnelConnection*> lost_tunnels_;
  // Lost tunnels were taken out since the last tick.
  bool lost_seen_ = false;
};
