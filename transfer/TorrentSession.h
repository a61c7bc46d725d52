// The transfer session: the process-wide state of the transfer core. It
// lists every folder's transfers (one small torrent per file being moved),
// runs their tick on every turn of the network loop, owns the listening
// sockets of the peer port and binds them together with the UDP socket
// manager, keeps the ports the port mappers report, sets the once-a-second
// rate limits, and stops everything in order at shutdown. Everything runs
// on the network thread or under the network lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"

class PeerListenConnection;
class TorrentFile;
class UDPSocketManager;

// The session's parameters: the network fields follow the settings each
// time they are applied; the rest are constants of the transfer core.
struct TorrentSessionSettings {
  uint32_t local_address_override = 0;  // IPv4 for the port mappers; 0: the first local one
  int64_t block_unit = 32768;
  int64_t peer_inactivity_timeout = 300;  // seconds
  int32_t in_progress_limit = 20;
  int32_t random_first_count = 4;
  bool upnp = true;                     // "upnp"
  bool upnp_tcp_only = false;           // "net.upnp_tcp_only"
  bool rate_limit_local_peers = false;  // "rate_limit_local_peers"
};

// The port mappers (UPnP and NAT-PMP) as the session drives them; they are
// registered when they exist, and a call not registered does nothing.
struct PortMapperCalls {
  // Maps `port` for `address` on UPnP routers (port 0 removes the mappings).
  void (*upnp_map)(uint32_t address, uint16_t port, bool tcp_only) = nullptr;
  // The UPnP worker runs, or a removal at shutdown is under way (the
  // shutdown waits for it).
  bool (*upnp_busy)() = nullptr;
  // The shutdown has begun (before the last upnp_map).
  void (*stopping)() = nullptr;
  // NAT-PMP: whether an exchange is under way, and a restart with a port
  // (0 removes the mapping).
  bool (*natpmp_busy)() = nullptr;
  void (*natpmp_restart)(uint32_t address, uint16_t port) = nullptr;
  // Their once-a-second steps.
  void (*second_step)() = nullptr;
};

class TorrentSession {
 public:
  // The process's session. Its stopping flag also stops the disk I/O queue
  // from taking jobs.
  static TorrentSession* Instance();
  // A session of its own (tests); binds `udp` (null: the process's IPv4
  // manager) beside its listeners.
  explicit TorrentSession(UDPSocketManager* udp = nullptr);
  // Closes its listening sockets.
  ~TorrentSession();
  TorrentSession(const TorrentSession&) = delete;
  TorrentSession& operator=(const TorrentSession&) = delete;

  // ---- the list of every folder's transfers (network lock held) ----
  // Not owned: a transfer leaves the list only when it is about to be
  // deleted (TorrentFile::CheckCanDelete).
  // Any transfer exists.
  bool HasTransfers() const;
  // Files controllers append the transfers they make.
  void AddTorrentFile(TorrentFile* torrent);
  // The listed transfer with this 20-byte key, or null.
  TorrentFile* FindTorrentFile(const uint8_t* key) const;
  bool Contains(const TorrentFile* torrent) const;
  // Takes it off the list, moving the last one into its place.
  void RemoveTorrentFile(TorrentFile* torrent);
  const std::vector<TorrentFile*>& torrents() const { return torrents_; }
  // Removes every listed transfer, from the last to the first (takes the
  // network lock).
  void RemoveAllTorrentFiles();
  // The same for the transfers of one folder (its identifier's bytes).
  void RemoveFolderTorrentFiles(const Vector<uint8_t>& folder_id);

  // ---- the tick (network thread, network lock held) ----
  // Every turn of the loop: completed disk jobs of the network thread, then
  // (unless stopping) every transfer's tick; once a second also the port
  // mapping, the rate limits and the per-minute rates.
  void Tick(bool second_passed, uint32_t elapsed_ms);
  // Each connection's minute average from the bytes of the last minute.
  void UpdatePeerMinuteRates();

  // ---- the peer port ----
  // Binds the listening sockets and the UDP manager to the configured bind
  // address and "bind_port" (0: a random free port, written back to
  // "bind_port"). Unless forced, an unchanged address and port leave every
  // socket as it is. A failed bind keeps the previous listener. The IPv6
  // listener follows "net.disable_incoming_ipv6" at every call. Takes the
  // network lock.
  void BindListenPorts(bool force);
  // Closes the listening sockets (shutdown: no connection is accepted).
  void CloseListenPorts();
  // The listeners (IPv6 only when incoming IPv6 is allowed); null before the
  // first binding.
  PeerListenConnection* listener_v4() const { return listen_v4_; }
  PeerListenConnection* listener_v6() const { return listen_v6_; }
  UDPSocketManager* udp_manager() const;

  // ---- port mapping ----
  // Once a second and after every binding: notices a change of "upnp" or of
  // the local address and drives the mappers.
  void UpdatePortMapping();
  static void SetPortMappers(const PortMapperCalls& calls);
  static PortMapperCalls PortMappers();
  // What the mappers report (0: none).
  void SetMappedPorts(uint16_t natpmp_tcp, uint16_t natpmp_udp, uint16_t upnp_tcp, uint16_t upnp_udp);
  // TCP: the NAT-PMP port, else the UPnP one, else 0; UDP likewise.
  uint16_t GetMappedPort(bool tcp) const;
  // The mapped port, or "bind_port" when none is mapped.
  uint16_t GetExternalPort(bool tcp) const;
  // The router's external address as a mapper reported it; kept only when
  // it is a public address (host order; 0: none).
  void SetExternalAddress(uint32_t ip);
  uint32_t GetExternalAddress() const { return external_ip_.load(); }
  // Times the mapping step ran (tests).
  uint64_t port_mapping_steps() const { return port_mapping_steps_; }

  // ---- proxies ----
  // "no_local_dns" with a proxy set: names are resolved by the proxy.
  bool UseProxyForDns() const;
  // "only_proxied_conns" with a proxy set: nothing connects directly.
  bool OnlyProxiedConnections() const;

  // ---- settings and start-up ----
  TorrentSessionSettings& GetSettings() { return settings_; }
  // Takes "tu" and "td" as the totals of earlier runs; unless `skip_save`,
  // the settings file is written first.
  void InitTransferTotals(bool skip_save);
  // The transfer core knows no Teredo address: the any address, false.
  bool GetTeredoAddress(SockAddr* address) const;

  // ---- shutdown ----
  // Once: the session stops (no more transfer work, no new disk jobs),
  // mappings are removed, every transfer drops its peers.
  void Shutdown();
  // Runs Shutdown, then answers 0 when done, else bit 2 while a transfer's
  // storage has pending disk jobs and bit 8 while the UPnP worker runs or
  // the mappers still remove their mappings.
  uint32_t GetShutdownState();
  // Once the session's shutdown has started (the session is stopping: no
  // new hash of a completed piece is queued).
  bool IsShuttingDown() const { return shutting_down_.load(); }

  // Traffic totals: those of earlier runs ("tu", "td"), taken at start, and
  // the bytes moved since.
  void SetStartTotals(int64_t uploaded, int64_t downloaded) {
    start_uploaded_ = uploaded;
    start_downloaded_ = downloaded;
  }
  int64_t StartUploadTotal() const { return start_uploaded_; }
  int64_t StartDownloadTotal() const { return start_downloaded_; }
  int64_t UploadedSinceStart() const { return uploaded_.load(); }
  int64_t DownloadedSinceStart() const { return downloaded_.load(); }

 private:
  // Binds the IPv4 listener: the error of the last try (0 on success).
  int BindPeerPort(const SockAddr& address);
  void ApplyRateLimits();

  std::vector<TorrentFile*> torrents_;
  std::atomic<bool> shutting_down_{false};
  int64_t start_uploaded_ = 0;
  int64_t start_downloaded_ = 0;
  std::atomic<int64_t> uploaded_{0};
  std::atomic<int64_t> downloaded_{0};

  TorrentSessionSettings settings_;
  UDPSocketManager* udp_ = nullptr;
  PeerListenConnection* listen_v4_ = nullptr;
  PeerListenConnection* listen_v6_ = nullptr;
  // Mapped ports: NAT-PMP TCP and UDP, UPnP TCP and UDP.
  std::atomic<uint16_t> natpmp_tcp_{0}, natpmp_udp_{0}, upnp_tcp_{0}, upnp_udp_{0};
  std::atomic<uint32_t> external_ip_{0};
  // Port mapping: the last "upnp" seen (-1: none yet), the refresh countdown,
  // the local address last used.
  int last_upnp_ = -1;
  int64_t refresh_countdown_ = 0;
  uint32_t upnp_address_ = 0;
  bool upnp_shutting_down_ = false;
  uint64_t port_mapping_steps_ = 0;
  int minute_counter_ = 0;
};
