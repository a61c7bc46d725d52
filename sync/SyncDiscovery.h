// A folder's discovery: the remote devices that may hold the folder (its
// discovery peers), found by pings on the local network, by known hosts and
// by stored peers, and the tunnels opened to them. Every running folder (and
// later every invitation and key transfer) owns one; they sit in a
// process-wide registry, by which received pings and accepted requests find
// their folder. The owner hears of peers only through tunnels, and of their
// loss, through SyncDiscoveryCallback.
//
// Everything runs on the sync thread with the core lock held; the registry,
// the requests and the tunnels are touched under the network lock (taken
// after the core lock).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"
#include "sync/DiscoverySettings.h"
#include "sync/FolderDiscovery.h"
#include "sync/PeerID.h"
#include "sync/PeerRoute.h"
#include "sync/SyncTcpReq.h"
#include "sync/SyncTracker.h"

class BencEntity;
class DiscoveryPeer;
class FolderKey;
class SyncPeer;

// The owner of a discovery (the folder), called on the sync thread.
class SyncDiscoveryCallback {
 public:
  virtual ~SyncDiscoveryCallback() = default;
  // A peer is reachable: through a tunnel (transport 1, the tunnel id in
  // the address's scope) or, for a first-generation device, directly.
  // `user_id`: the peer's certificate name over a tunnel that has one.
  virtual void OnPeerFound(const PeerID& peer, const SockAddr& address, int32_t transport, bool direct,
                           uint32_t version, const Vector<uint8_t>& user_id) = 0;
  // Follows OnPeerFound for a tunnel: the transport that carries it and how
  // it reaches the peer.
  virtual void OnPeerRoute(const PeerID& /*peer*/, int32_t /*carrier*/, PeerRoute /*route*/) {}
  virtual void OnPeerLost(const PeerID& peer) = 0;
  // A tunnel request to the peer failed in its encryption layer.
  virtual void OnPeerConnError(const PeerID&, int32_t) {}
};

// How discovery reaches the network: its tunnel requests, unicast pings and
// the multicast datagram. The process uses the sockets; tests install their
// own to see what discovery sends without a network.
class DiscoveryIo {
 public:
  virtual ~DiscoveryIo() = default;
  // A request connection to `to` over `transport` whose first message is
  // `message`, calling back `callback`; null when none can be made.
  virtual SyncTcpReq* OpenTunnelRequest(std::weak_ptr<SyncTcpReqCallback> callback,
                                        const std::shared_ptr<FolderKey>& key, const PeerID& remote, const SockAddr& to,
                                        int32_t transport, const BencEntity& message) = 0;
  // A message on an established request (the answer to "tunnel_connect").
  virtual void SendMessage(SyncTcpReq* request, const BencEntity& message) = 0;
  // One datagram from the UDP port to `to`.
  virtual void SendDatagram(const SockAddr& to, const Vector<uint8_t>& bytes) = 0;
  // One datagram on every multicast socket.
  virtual void SendMulticast(const Vector<uint8_t>& bytes) = 0;
  // The local port of the UDP socket (where pings are answered).
  virtual uint16_t UdpPort() = 0;
};
// Null puts the process's own back.
void SetDiscoveryIo(DiscoveryIo* io);
DiscoveryIo& GetDiscoveryIo();

// What the folder configuration (trackers and relay servers of a folder)
// offers discovery; a discovery asks its folder's (sync/FolderConfig.h)
// unless a test gives it another. This base knows no server.
class DiscoveryConfig {
 public:
  virtual ~DiscoveryConfig() = default;
  // The tracker of the folder, or the any address.
  virtual SockAddr ChooseTracker() { return SockAddr::any(); }
  // The relay server for the pair of devices, or the any address.
  virtual SockAddr ChooseRelay(const PeerID&, const PeerID&) { return SockAddr::any(); }
  // Refreshes the configuration when it is due.
  virtual void RequestIfDue() {}
};

class SyncDiscovery : public SyncTcpReqCallback, public FolderDiscovery, public TrackerCallback {
 public:
  // Peers a folder keeps: a new device is refused beyond these (pings,
  // known hosts, stored peers) and for incoming tunnel requests.
  static constexpr size_t kMaxPeers = 101;
  static constexpr size_t kMaxPeersForRequests = 100;
  // Multicast announcements of a folder after its start or a network change.
  static constexpr int32_t kBroadcastSeconds = 10;

  // The core lock must be held. `request_callback` takes the accepted
  // requests that are not tunnel requests; `settings` is read live.
  SyncDiscovery(std::shared_ptr<FolderKey> folder_key, SyncDiscoveryCallback* callback,
                std::weak_ptr<SyncTcpReqCallback> request_callback, const DiscoverySettings* settings);
  // Without an owner to tell of peers, with the default switches.
  SyncDiscovery(std::shared_ptr<FolderKey> folder_key, std::weak_ptr<SyncTcpReqCallback> request_callback)
      : SyncDiscovery(std::move(folder_key), nullptr, std::move(request_callback), nullptr) {}
  ~SyncDiscovery() override;
  SyncDiscovery(const SyncDiscovery&) = delete;
  SyncDiscovery& operator=(const SyncDiscovery&) = delete;

  // Offers a received packet to every registered discovery in registration
  // order; true when one handled it.
  static bool DispatchPacket(const BencEntity& packet, const SockAddr& from);
  // The once-a-second work: every discovery's tick, then the multicast ping.
  static void TickAll();
  // Opens the multicast sockets (once; the core calls it each second while
  // the network is Wi-Fi or wired).
  static void SetupMulticastMembership();
  // The first registered discovery whose folder's share id is these bytes
  // (same length, same bytes), or null. The network lock must be held while
  // the answer is used.
  static SyncDiscovery* FindByShare(const uint8_t* share, size_t length);
  // The folder key of the first registered discovery with this share id, or
  // null: where an accepted connection's handshake finds its folder (the
  // start-up wiring installs it as the folder key registry's lookup). Takes
  // the network lock.
  static std::shared_ptr<FolderKey> FindFolderKey(const uint8_t* share, size_t length);
  // Where an accepted request with this share id goes: the first match's
  // callback target, empty when no discovery matches. Walks a copy of the
  // registry taken under the network lock.
  static std::weak_ptr<SyncTcpReqCallback> RouteByShare(const uint8_t* share, size_t length);
  // A network change: every peer of every discovery expires, every folder is
  // announced again (network lock held).
  static void ExpireAll();
  static void ResetBroadcastCounts();

  // A packet for this folder ("share", failing that "shares") that is a
  // ping: handled, true.
  virtual bool OnPacket(const BencEntity& packet, const SockAddr& from);
  virtual void SecondsTick();

  // KnownHostsSink: a known host's address, pinged until it answers.
  void AddEndpoint(const SockAddr& address) override;
  // A stored peer or a peer named by another device.
  void AddPeer(const PeerID& id, const SockAddr& address) override;
  void RemovePeer(const PeerID& id) override;
  // A request channel to a found peer, through the tunnel its address names.
  SyncTcpReq* CreateRequest(std::weak_ptr<SyncTcpReqCallback> callback, const std::shared_ptr<SyncPeer>& peer) override;
  // Asks the folder's tracker for the folder's other devices when due (or
  // now, when forced); nothing while the configuration names no tracker.
  void AnnounceToTracker(bool force);
  // TrackerCallback: the devices the tracker listed become peers, at most
  // kMaxPeersForRequests of the list read; "ea" tells the core its port as
  // seen from outside.
  void OnTrackerResponse(BencEntity& answer) override;

  // SyncTcpReqCallback: an accepted request routed here by its key.
  void OnRequest(SyncTcpReq* request, BencEntity& message) override;

  const std::shared_ptr<FolderKey>& folder_key() const { return folder_key_; }
  const Vector<uint8_t>& share_id() const { return share_id_; }
  SyncDiscoveryCallback* callback() const { return callback_; }
  const DiscoverySettings& settings() const { return *settings_; }
  DiscoveryConfig& config() { return *config_; }
  // Null puts the folder's own configuration back.
  void set_config(std::unique_ptr<DiscoveryConfig> config);
  // "SD[%04X]" and "PD[%04X] ..." tag of the folder.
  uint16_t tag() const { return tag_; }
  int32_t broadcast_count() const { return broadcast_count_; }
  // What requests hold: a weak reference that dies with the discovery.
  std::weak_ptr<SyncTcpReqCallback> callback_target() const { return self_ref_; }

  size_t peer_count() const { return peers_.size(); }
  const std::vector<std::shared_ptr<DiscoveryPeer>>& peers() const { return peers_; }
  std::shared_ptr<DiscoveryPeer> FindPeer(const PeerID& id) const;
  // Removes (and releases) the expired peers, or every peer when forced.
  void ExpirePeers(bool force);

 private:
  void HandlePing(const BencEntity& packet, const SockAddr& from);
  void QueueBroadcastPing();
  static void SendBroadcastPing();
  void RemovePeerAt(size_t index);
  std::shared_ptr<DiscoveryPeer> NewPeer(const PeerID& id, bool ping_endpoints);

  std::shared_ptr<FolderKey> folder_key_;
  Vector<uint8_t> share_id_;
  std::unique_ptr<DiscoveryConfig> config_;
  SyncDiscoveryCallback* callback_;
  std::weak_ptr<SyncTcpReqCallback> request_callback_;
  // Requests keep weak references to it; it dies with the discovery.
  std::shared_ptr<SyncTcpReqCallback> self_ref_;
  const DiscoverySettings* settings_;
  int32_t broadcast_count_ = 0;
  uint16_t tag_ = 0;
  std::vector<std::shared_ptr<DiscoveryPeer>> peers_;
};
