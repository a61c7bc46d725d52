// The UPnP mapper: finds Internet gateway devices on the local network by
// SSDP, reads their description, lists the port mappings that exist, maps
// the listening port for TCP and then UDP (unless TCP only), asks for the
// external address, remembers the router for the next start
// ("upnp_cached_host") and removes its mappings at shutdown. It runs on the
// network thread as a once-a-second step plus socket events; the session
// starts an attempt through a short-lived worker thread that the core can
// join. Every byte it reads comes from the local network: it contacts only
// IPv4 literals on the local subnet, follows a location only to the host
// that sent it, and reads replies up to a cap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/UpnpReplies.h"
#include "net/UpnpRequests.h"
#include "net/UpnpUrl.h"

class UpnpFetchSocket;

class UpnpMapper {
 public:
  // Called after every change of the results (network thread).
  using Report = void (*)(uint16_t tcp_port, uint16_t udp_port, uint32_t external_ip);
  // Seconds an exchange may stay silent; at shutdown the removals give up
  // after kStopSeconds in all, well inside the core's own bound.
  static constexpr uint16_t kIdleSeconds = 20;
  static constexpr int kStopSeconds = 5;

  static UpnpMapper* Instance();
  UpnpMapper();
  ~UpnpMapper();
  UpnpMapper(const UpnpMapper&) = delete;
  UpnpMapper& operator=(const UpnpMapper&) = delete;

  void set_report(Report report) { report_ = report; }

  // Starts an attempt (port 0: remove the mappings). Network lock held.
  void Init(uint32_t local, uint16_t port, bool tcp_only);
  // Init on a worker thread that takes the network lock; at most one runs,
  // and it takes the latest request. Network lock held.
  void StartWorker(uint32_t local, uint16_t port, bool tcp_only);
  // The worker runs, or, once stopping, the attempt or the removals are
  // under way. Network lock held.
  bool Busy();
  // The shutdown has begun: the next Init is the last, and its removals
  // give up after kStopSeconds.
  void SetStopping();
  // The once-a-second step (network thread).
  void Tick();
  // Closes the search and announcement sockets.
  void CloseAll();

  uint16_t tcp_port() const { return tcp_port_; }
  uint16_t udp_port() const { return udp_port_; }
  uint32_t external_ip() const { return external_ip_; }
  bool attempt_busy() const { return busy_; }
  // An HTTP exchange is under way (tests).
  bool exchanging() const { return !fetches_.empty(); }

  // An SSDP datagram from `sender` (the search sockets' read events).
  void HandleDatagram(const uint8_t* bytes, size_t length, uint32_t sender);

 private:
  struct Entry {
    uint32_t client = 0;
    uint16_t external_port = 0, internal_port = 0;
    bool tcp = true;
  };
  enum Step { kNone, kListing, kDeleteThenAdd, kAdd, kRemove, kExternalAddress };
  struct Device {
    std::string description_url;  // empty: a free record
    UpnpUrl url, control;
    uint16_t tcp_port = 0, udp_port = 0;
    bool fetched = false, announced = false;
    UpnpDescription names;
    // The procedure under way.
    Step step = kNone;
    bool tcp = true;
    uint16_t candidate = 0, internal = 0, remove_port = 0;
    bool remove_tcp = true;
    bool first_attempt = true;
    int index = 0;
    std::vector<Entry> listing;
  };
  class DatagramSocket;
  // Locations followed at once: per announcing host and in all.
  static constexpr size_t kMaxLocationsPerHost = 4;
  static constexpr size_t kMaxDevices = 16;

  static void FetchDone(void* owner, UpnpFetchSocket* fetch, int32_t error, const std::string& body);
  void Finished(UpnpFetchSocket* fetch, int32_t error, const std::string& body);
  void Discover(const std::string& url, uint32_t sender, bool cached);
  void CheckCachedHost();
  bool OpenSockets();
  void Search();
  Device* DeviceOf(const std::string& url);
  void Exchange(Device* d, UpnpAction action, const UpnpActionArgs& args);
  void Description(Device* d, int32_t error, const std::string& body);
  void Procedure(Device* d, UpnpAction action, int32_t error, const std::string& body);
  void StartListing(Device* d);
  void ChoosePort(Device* d);
  void Add(Device* d);
  void Delete(Device* d, uint16_t port, bool tcp);
  void Mapped(Device* d, uint16_t port);
  void RemoveNext(Device* d);
  void DeviceError(Device* d, int32_t error);
  void End();
  void Record(bool tcp, uint16_t port);
  void Publish();
  std::string Mapping(const Device* d, uint16_t port) const;

  Report report_ = nullptr;
  uint32_t local_ = 0, netmask_ = 0;
  uint16_t port_ = 0;
  bool tcp_only_ = false;
  int countdown_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  int stop_seconds_ = 0;
  int retries_ = 0;
  uint16_t tcp_port_ = 0, udp_port_ = 0;
  uint32_t external_ip_ = 0;
  std::vector<std::unique_ptr<Device>> devices_;
  struct Pending {
    UpnpFetchSocket* fetch;
    Device* device;
    UpnpAction action;
  };
  std::vector<Pending> fetches_;
  std::vector<DatagramSocket*> search_sockets_;
  DatagramSocket* notify_socket_ = nullptr;
  // The worker and the request it is to take (guarded by the network lock).
  std::thread worker_;
  bool worker_running_ = false;
  bool request_waiting_ = false;
  uint32_t request_local_ = 0;
  uint16_t request_port_ = 0;
  bool request_tcp_only_ = false;
};
