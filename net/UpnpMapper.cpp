// The UPnP mapper (see UpnpMapper.h).
#include "net/UpnpMapper.h"

#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "net/LocalInterface.h"
#include "net/NatPmpReply.h"
#include "net/Socket.h"
#include "net/UpnpFetchSocket.h"
#include "net/UpnpSsdp.h"
#include "platform/Multicast.h"
#include "platform/SocketOps.h"
#include "runtime/NetworkLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"

namespace {

constexpr uint32_t kGroup = 0xEFFFFFFA;  // 239.255.255.250
constexpr uint16_t kSsdpPort = 1900;
constexpr size_t kMaxDatagram = 2047;
// The number of passes Tick runs before it gives up on mapping.
constexpr int kPasses = 4;
// Caps both the listing entries read from a router and the walks in search of a free external
// port.
constexpr int kListingLimit = 256;

// Text for the SOAP error codes that Procedure logs. Any other code gets the default text.
const char* error_text(int32_t code) {
  switch (code) {
    case 402: return "Invalid Arguments";
    case 501: return "Action Failed";
    case 714: return "The specified value does not exist in the array";
    case 715: return "The source IP address cannot be wild-carded";
    case 716: return "The external port cannot be wild-carded";
    case 718: return "The port mapping entry specified conflicts with a mapping assigned previously to another client";
    case 724: return "Internal and External port values must be the same";
    case 725: return "The NAT implementation only supports permanent lease times on port mappings";
    case 726: return "RemoteHost must be a wildcard and cannot be a specific IP address or DNS name";
    case 727: return "ExternalPort must be a wildcard and cannot be a specific port ";
    default: return "Unknown result code (UPnP protocol violation?)";
  }
}

// Sets a setting found by its name, through its text form.
void set_text(const char* name, const char* value) { Settings::SetFromText(Settings::FindByName(name), value); }

}  // namespace

// A search socket (bound to one local address) or the announcement
// listener (port 1900, member of the SSDP group): both read datagrams.
class UpnpMapper::DatagramSocket : public Socket {
 public:
  explicit DatagramSocket(UpnpMapper* owner) : owner_(owner) {}
  // Reads until the socket has no more datagrams. Each one goes to HandleDatagram with its
  // sender's IPv4 address, or 0 for any other family.
  void on_event(uint32_t) override {
    uint8_t bytes[kMaxDatagram];
    for (;;) {
      sockaddr_storage from;
      int64_t n = os_recvfrom(fd(), bytes, sizeof bytes, &from);
      if (n < 0) {
        // A too-large datagram or a connection reset skips only that datagram, and reading goes
        // on.
        if (-n == EMSGSIZE || -n == kErrConnReset) continue;
        return;
      }
      SockAddr sender = SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from));
      owner_->HandleDatagram(bytes, static_cast<size_t>(n), sender.is_v4() ? sender.get_ip4() : 0);
    }
  }
  uint32_t get_event_mask() override { return kEvRead; }
  // Sends only to the SSDP group and port. It answers true when any bytes left.
  bool Send(const void* bytes, size_t length) {
    sockaddr_storage to;
    uint32_t to_length = SockAddr::from_ip4(kGroup, kSsdpPort).to_sockaddr(&to);
    return os_sendto(fd(), bytes, length, reinterpret_cast<sockaddr*>(&to), to_length) > 0;
  }

 private:
  UpnpMapper* owner_;
};

// Created on the heap at the first call, and every later call answers the same object.
UpnpMapper* UpnpMapper::Instance() {
  static UpnpMapper* instance = new UpnpMapper;
  return instance;
}

UpnpMapper::UpnpMapper() = default;

// The worker is joined before the network lock is taken, because the worker holds that lock while
// it runs.
UpnpMapper::~UpnpMapper() {
  if (worker_.joinable()) worker_.join();
  NetworkLock lock;
  // Fetches still out are deleted outright, not abandoned, so no owner callback follows.
  for (Pending& p : fetches_) delete p.fetch;
  fetches_.clear();
  CloseAll();
}

// Resets the pass. A port of 0 sets countdown_ to -1, so the next Tick removes the existing
// mappings, and any other port sets 0, so the next Tick searches.
void UpnpMapper::Init(uint32_t local, uint16_t port, bool tcp_only) {
  local_ = local;
  netmask_ = get_netmask(local);
  port_ = port;
  tcp_only_ = tcp_only;
  countdown_ = port ? 0 : -1;
  busy_ = true;
  retries_ = 0;
  log_info(kLogPortMapping, "UPnP: Initialized on IP:[%I] LOCALIP:[%I] PORT:[%d]", local, local, port);
}

// Stores the request before any worker check, so a running worker's loop picks it up. A newer
// request overwrites one not yet taken, so only the latest reaches Init.
void UpnpMapper::StartWorker(uint32_t local, uint16_t port, bool tcp_only) {
  request_local_ = local;
  request_port_ = port;
  request_tcp_only_ = tcp_only;
  request_waiting_ = true;
  if (worker_running_) return;  // it takes this request
  // A worker that ended has left the lock, which this caller holds.
  if (worker_.joinable()) worker_.join();
  worker_running_ = true;
  // The worker runs Init under the network lock, repeating while new requests arrive, and clears
  // worker_running_ as it leaves.
  worker_ = std::thread([this] {
    NetworkLock lock;
    while (request_waiting_) {
      request_waiting_ = false;
      Init(request_local_, request_port_, request_tcp_only_);
    }
    worker_running_ = false;
  });
}

// Busy while a worker runs. Otherwise the mapper counts as busy only while it is stopping and
// still has work.
bool UpnpMapper::Busy() {
  if (worker_running_) return true;
  if (worker_.joinable()) worker_.join();
  return stopping_ && busy_;
}

// Restarts Tick's stop count from zero.
void UpnpMapper::SetStopping() {
  stopping_ = true;
  stop_seconds_ = 0;
}

void UpnpMapper::CloseAll() {
  for (DatagramSocket* s : search_sockets_) delete s;
  search_sockets_.clear();
  delete notify_socket_;
  notify_socket_ = nullptr;
}

// ---------------------------------------------------------------------------
// The step, the search and the announcements

void UpnpMapper::Tick() {
  // While stopping, each Tick counts one toward kStopSeconds. Past that, the exchanges still out
  // are abandoned and the mapper goes idle.
  if (stopping_ && busy_ && ++stop_seconds_ > kStopSeconds) {
    // The router stopped answering: the shutdown does not wait for it.
    log_info(kLogPortMapping, "UPnP: Gave up removing the mappings.");
    for (Pending& p : fetches_) p.fetch->Abandon();
    fetches_.clear();
    busy_ = false;
    return;
  }
  // Tick waits while any exchange is out, so the countdown below only runs on Ticks with nothing
  // in flight.
  if (!fetches_.empty() || !busy_) return;
  // countdown_ -1 starts the removal. Each known device holding a TCP mapping begins its chain
  // (TCP, then UDP), the published ports and external address are cleared, and the search follows
  // on a later Tick at countdown_ 0.
  if (countdown_ == -1) {
    countdown_ = 0;
    for (auto& d : devices_)
      if (!d->description_url.empty() && d->tcp_port) {
        d->step = kRemove;
        RemoveNext(d.get());
      }
    tcp_port_ = udp_port_ = 0;
    g_settings.upnp_external_tcp_port = 0;
    g_settings.upnp_external_udp_port = 0;
    set_text("upnp.external_ip", "");
    Publish();
    // With no port wanted and no delete sent, the work ends here.
    if (port_ == 0 && fetches_.empty()) End();
    return;
  }
  // countdown_ 0 checks the cached host, opens the sockets and searches. countdown_ 3 then gives
  // three quiet Ticks for the answers: 2, 1, then 0 ends the pass.
  if (countdown_ == 0) {
    countdown_ = 3;
    CheckCachedHost();
    // If the sockets fail to open, countdown_ is already 3, so this pass counts down and retries
    // like one that found nothing.
    if (!OpenSockets()) return;
    // Clearing fetched lets each known location be described again on this pass.
    for (auto& d : devices_) d->fetched = false;
    Search();
    return;
  }
  if (--countdown_ > 0) return;
  if (stopping_) {
    End();
    return;
  }
  // retries_ runs 1, 2 and 3 below kPasses (4), and each of those starts over through removal at
  // -1. The fourth failed pass ends the mapper.
  if (++retries_ < kPasses) {
    log_info(kLogPortMapping, "UPnP: Could not map UPnP Port on this pass, retrying.");
    countdown_ = -1;
  } else {
    log_info(kLogPortMapping, "UPnP: Unable to map port %I:%d with UPnP.", local_, port_);
    End();
  }
}

bool UpnpMapper::OpenSockets() {
  // Search sockets are opened once and then kept: one per non-loopback local IPv4 address, bound
  // to any port, or one on the any-address when no such address exists. A socket that cannot be
  // created or bound is skipped.
  if (search_sockets_.empty()) {
    Vector<SockAddr> addresses;
    list_local_addresses(SockAddr::kFamilyV4, &addresses);
    std::vector<uint32_t> ips;
    for (const SockAddr& a : addresses)
      if (!a.is_loopback()) ips.push_back(a.get_ip4());
    if (ips.empty()) ips.push_back(0);
    for (uint32_t ip : ips) {
      int fd = -1;
      if (int err = os_socket(kOsFamilyV4, false, &fd)) {
        log_info(kLogPortMapping, "UPnP: Unable to create socket: %d", err);
        continue;
      }
      network_count_descriptor(1);
      auto* s = new DatagramSocket(this);
      s->set_descriptor(fd);
      sockaddr_storage at;
      uint32_t length = SockAddr::from_ip4(ip, 0).to_sockaddr(&at);
      if (int err = os_bind(fd, reinterpret_cast<sockaddr*>(&at), length)) {
        log_info(kLogPortMapping, "UPnP: Unable to bind to UPnP port: %d", err);
        delete s;
        continue;
      }
      // Failures to set these options are only logged, and the socket is kept.
      if (int err = os_set_multicast_interface_v4(fd, 0))
        log_info(kLogPortMapping, "UPnP: Could not setup socket to send multicast packets: %d", err);
      if (int err = os_set_ttl_v4(fd, 255)) log_info(kLogPortMapping, "UPnP: Could not set unicast TTL: %d", err);
      if (int err = os_set_multicast_ttl_v4(fd, 255))
        log_info(kLogPortMapping, "UPnP: Could not set multicast TTL: %d", err);
      s->set_interest(true, false);
      search_sockets_.push_back(s);
    }
  }
  // The listener binds port 1900 with address reuse and joins the group on local_. Either failure
  // deletes it and fails this call, and a later search tries again.
  if (!notify_socket_) {
    int fd = -1;
    if (int err = os_socket(kOsFamilyV4, false, &fd)) {
      log_info(kLogPortMapping, "UPnP: Unable to create socket: %d", err);
      return false;
    }
    network_count_descriptor(1);
    notify_socket_ = new DatagramSocket(this);
    notify_socket_->set_descriptor(fd);
    sockaddr_storage at;
    uint32_t length = SockAddr::from_ip4(0, kSsdpPort).to_sockaddr(&at);
    int err = os_set_reuse_addr(fd);
    if (!err) err = os_bind(fd, reinterpret_cast<sockaddr*>(&at), length);
    if (err) {
      log_info(kLogPortMapping, "UPnP: Unable to bind to UPnP port: %d", err);
    } else if ((err = os_join_group_v4(fd, kGroup, local_)) != 0) {
      log_info(kLogPortMapping, "UPnP: Could not join multicast group: %d", err);
    }
    if (err) {
      delete notify_socket_;
      notify_socket_ = nullptr;
      return false;
    }
    notify_socket_->set_interest(true, false);
  }
  return true;
}

// Every search socket sends the search to the group, and the answers come back through
// HandleDatagram.
void UpnpMapper::Search() {
  for (DatagramSocket* s : search_sockets_) s->Send(kUpnpSearch, sizeof kUpnpSearch - 1);
}

// Other hosts' searches are ignored, and a location is followed only while the mapper is busy.
void UpnpMapper::HandleDatagram(const uint8_t* bytes, size_t length, uint32_t sender) {
  std::string location;
  SsdpDatagram kind = upnp_scan_ssdp(bytes, length, &location);
  if (kind == SsdpDatagram::kSearch) {
    log_debug(kLogPortMapping, "DEBUG: UPnP: Got an m-search event");
    return;
  }
  log_debug(kLogPortMapping, "DEBUG: UPnP: Got a reply/notify event");
  if (kind != SsdpDatagram::kLocation || !busy_) return;
  log_debug(kLogPortMapping, "UPnP: Found location from upnp notify: %S\n", location.c_str());
  Discover(location, sender, false);
}

// The cached host is checked at the start of each search, with no announcing sender to compare
// against.
void UpnpMapper::CheckCachedHost() {
  const char* cached = g_settings.upnp_cached_host;
  if (!cached || !*cached) {
    log_info(kLogPortMapping, "UPnP: No cached host.  Returning false from CheckCachedUpnpHost()");
    return;
  }
  log_info(kLogPortMapping, "UPnP: Checking cached host %s", cached);
  Discover(cached, 0, true);
}

// ---------------------------------------------------------------------------
// Devices and their exchanges

UpnpMapper::Device* UpnpMapper::DeviceOf(const std::string& url) {
  // Answers the device with this URL, else the first unused record, else a new one. A reused or
  // new record starts from a default Device.
  Device* free_record = nullptr;
  for (auto& d : devices_) {
    if (d->description_url == url) return d.get();
    if (d->description_url.empty() && !free_record) free_record = d.get();
  }
  if (!free_record) {
    devices_.push_back(std::make_unique<Device>());
    free_record = devices_.back().get();
  }
  *free_record = Device();
  free_record->description_url = url;
  return free_record;
}

// Whom a URL from the network may make us contact: an IPv4 literal on the
// local subnet, and for a location the very host that announced it.
void UpnpMapper::Discover(const std::string& text, uint32_t sender, bool cached) {
  UpnpUrl url;
  if (!upnp_parse_url(text, &url)) {
    log_info(kLogPortMapping, "UPnP: Ignoring location %S: not an http URL with a host of at most 127 characters",
             text.c_str());
    return;
  }
  if (url.ip == 0) {
    log_info(kLogPortMapping, "UPnP: Ignoring location %S: its host is not an IPv4 address", text.c_str());
    return;
  }
  if (!upnp_url_on_subnet(url, local_, netmask_)) {
    if (cached)
      log_info(kLogPortMapping, "UPnP: Cached host %s (%I) is not part of our subnet %I/%I.  Ignoring.", text.c_str(),
               url.ip, local_, netmask_);
    else
      log_debug(kLogPortMapping, "DEBUG: UPnP: Found host at %I, but that is not on the local network (%I:%I)", url.ip,
                local_, netmask_);
    return;
  }
  if (!cached && url.ip != sender) {
    log_info(kLogPortMapping, "UPnP: Ignoring location %S: it names another host than its sender %I", text.c_str(),
             sender);
    return;
  }
  // Each new location costs a connection: a host on the LAN announcing ever
  // new ones gets only a few.
  size_t same_host = 0, in_use = 0;
  // A location already known costs nothing, so both counts go back to zero. Otherwise the records
  // in use and those of the same host are counted against kMaxDevices and kMaxLocationsPerHost.
  for (const auto& known : devices_) {
    if (known->description_url.empty()) continue;
    if (known->description_url == text) {
      same_host = in_use = 0;
      break;
    }
    in_use++;
    if (known->url.ip == url.ip) same_host++;
  }
  if (same_host >= kMaxLocationsPerHost || in_use >= kMaxDevices) {
    log_debug(kLogPortMapping, "UPnP: Ignoring location %S: too many from %I", text.c_str(), url.ip);
    return;
  }
  if (cached) log_info(kLogPortMapping, "UPnP: Queueing cached host %s", text.c_str());
  Device* d = DeviceOf(text);
  // A location already fetched on this pass is not fetched again.
  if (d->fetched) return;
  d->fetched = true;
  d->url = url;
  log_debug(kLogPortMapping, "UPnP: Discovered host: %S", text.c_str());
  Exchange(d, UpnpAction::kDescription, UpnpActionArgs());
}

// Builds the request, either a description GET or a SOAP action for the service the description
// named. It then starts one fetch, recorded with its device and action. A connect that fails at
// once goes straight to Description or Procedure with its error, just as a finished fetch would.
void UpnpMapper::Exchange(Device* d, UpnpAction action, const UpnpActionArgs& args) {
  busy_ = true;
  std::string request;
  const UpnpUrl& to = action == UpnpAction::kDescription ? d->url : d->control;
  if (action == UpnpAction::kDescription) {
    request = upnp_description_request(to.path, to.host, to.port);
  } else {
    std::string body;
    request =
        upnp_soap_request(action, args, d->names.ppp ? kUpnpWanPpp : kUpnpWanIp, to.path, to.host, to.port, &body);
    log_debug(kLogPortMapping, "UPnP: Sending SOAP Data: %s", body.c_str());
    request += body;
  }
  auto* fetch = new UpnpFetchSocket(this, FetchDone);
  int32_t error = 0;
  fetches_.push_back({fetch, d, action});
  if (!fetch->Start(to.ip, to.port, std::move(request), kIdleSeconds, &error)) {
    fetches_.pop_back();
    delete fetch;
    if (action == UpnpAction::kDescription)
      Description(d, error, std::string());
    else
      Procedure(d, action, error, std::string());
  }
}

void UpnpMapper::FetchDone(void* owner, UpnpFetchSocket* fetch, int32_t error, const std::string& body) {
  static_cast<UpnpMapper*>(owner)->Finished(fetch, error, body);
}

// The record is removed before it is handled, so the fetches_.empty() checks in RemoveNext and
// Tick see it gone. A fetch with no record is ignored.
void UpnpMapper::Finished(UpnpFetchSocket* fetch, int32_t error, const std::string& body) {
  for (size_t i = 0; i < fetches_.size(); i++) {
    if (fetches_[i].fetch != fetch) continue;
    Pending p = fetches_[i];
    fetches_.erase(fetches_.begin() + static_cast<std::ptrdiff_t>(i));
    if (!error) log_debug(kLogPortMapping, "UPnP: Got Reply: %s", body.c_str());
    if (p.action == UpnpAction::kDescription)
      Description(p.device, error, body);
    else
      Procedure(p.device, p.action, error, body);
    return;
  }
}

// An error, or a description that does not name a router, resets the device record.
void UpnpMapper::Description(Device* d, int32_t error, const std::string& body) {
  if (error) return DeviceError(d, error);
  if (!upnp_scan_description(body.data(), body.size(), &d->names)) {
    log_info(kLogPortMapping, "UPnP: The device \"%S\" is not a UPnP router (%S)", d->names.friendly_name.c_str(),
             d->description_url.c_str());
    return DeviceError(d, -2);
  }
  std::string control = d->names.control_url;
  if (strncasecmp(control.c_str(), "http:", 5) != 0)
    control = string_fmt("http://%s:%d/%s", d->url.host.c_str(), d->url.port,
                         control.c_str() + (control.size() && control[0] == '/' ? 1 : 0))
                  .c_str();
  // The control URL is followed only to the router that described itself.
  if (!upnp_parse_url(control, &d->control) || d->control.ip != d->url.ip) {
    log_info(kLogPortMapping, "UPnP: Ignoring control URL %S of \"%S\": not the router's own address", control.c_str(),
             d->names.friendly_name.c_str());
    return DeviceError(d, -4);
  }
  if (!d->announced)
    log_debug(kLogPortMapping, "UPnP: Discovered new device: \"%S\" %S", d->names.friendly_name.c_str(),
              d->description_url.c_str());
  d->announced = true;
  // With no port wanted, only the description is kept. Otherwise mapping starts with TCP and asks
  // for the internal port as the external one.
  if (port_ == 0) return;
  d->candidate = d->internal = port_;
  d->tcp = true;
  StartListing(d);
}

void UpnpMapper::DeviceError(Device* d, int32_t error) {
  // Only positive codes get strerror text. The negative codes passed from Description get none.
  log_info(kLogPortMapping, "UPnP: Device error \"%S\": (%d) %s", d->names.friendly_name.c_str(), error,
           error > 0 ? strerror(os_native_errno(error)) : "");
  const char* cached = g_settings.upnp_cached_host;
  // A failing cached host is forgotten, so later passes no longer check it.
  if (cached && d->description_url == cached) set_text("upnp_cached_host", "");
  *d = Device();
}

// ---------------------------------------------------------------------------
// The mapping procedure

std::string UpnpMapper::Mapping(const Device* d, uint16_t port) const {
  return string_fmt("%s port %d -> %I:%d", d->tcp ? "TCP" : "UDP", port, local_, d->internal).c_str();
}

// Reads the router's mappings one index at a time, from 0, before a port is chosen.
void UpnpMapper::StartListing(Device* d) {
  d->step = kListing;
  d->index = 0;
  d->listing.clear();
  UpnpActionArgs args;
  Exchange(d, UpnpAction::kGetGenericPortMappingEntry, args);
}

// Walks the listing. A mapping of ours for this protocol and internal port is reused. A foreign
// one holding the candidate moves it up by one (65535 wraps to 1025) and the walk repeats. For
// example, candidate 6000 with foreign 6000 and 6001 ends at 6002 after three walks.
void UpnpMapper::ChoosePort(Device* d) {
  if (port_ == 0) return;  // a removal was asked for meanwhile: the step does it
  for (int walk = 0; walk < kListingLimit; walk++) {
    bool moved = false;
    for (const Entry& e : d->listing) {
      if (e.tcp != d->tcp) continue;
      if (e.client == local_ && e.internal_port == d->internal) {
        log_info(kLogPortMapping, "UPnP: %s is already mapped. Not re-mapping.", Mapping(d, e.external_port).c_str());
        return Mapped(d, e.external_port);
      }
      if (e.client != local_ && e.external_port == d->candidate) {
        d->candidate = d->candidate == 65535 ? 1025 : static_cast<uint16_t>(d->candidate + 1);
        moved = true;
        break;
      }
    }
    if (!moved) break;
  }
  d->first_attempt = true;
  // A port this device recorded earlier for the protocol is deleted first. The delete's reply in
  // Procedure then adds the new one.
  uint16_t recorded = d->tcp ? d->tcp_port : d->udp_port;
  if (recorded)
    Delete(d, recorded, d->tcp);
  else
    Add(d);
}

void UpnpMapper::Add(Device* d) {
  d->step = kAdd;
  UpnpActionArgs args;
  args.external_port = d->candidate;
  args.internal_port = d->internal;
  args.tcp = d->tcp;
  args.client = local_;
  Exchange(d, UpnpAction::kAddPortMapping, args);
}

void UpnpMapper::Delete(Device* d, uint16_t port, bool tcp) {
  // A removal chain keeps kRemove so that Procedure continues it. Any other delete is followed by
  // an add.
  if (d->step != kRemove) d->step = kDeleteThenAdd;
  d->remove_port = port;
  d->remove_tcp = tcp;
  UpnpActionArgs args;
  args.external_port = port;
  args.tcp = tcp;
  Exchange(d, UpnpAction::kDeletePortMapping, args);
}

// Records the port, then maps UDP after TCP unless tcp_only_ is set. Last, it asks for the
// external address and caches the device's URL.
void UpnpMapper::Mapped(Device* d, uint16_t port) {
  (d->tcp ? d->tcp_port : d->udp_port) = port;
  Record(d->tcp, port);
  if (port_ == 0) return;  // recorded, so that the removal takes it down
  if (d->tcp && !tcp_only_) {
    d->tcp = false;
    d->candidate = d->internal;
    return ChoosePort(d);
  }
  log_info(kLogPortMapping, "UPnP: Getting external IP");
  d->step = kExternalAddress;
  Exchange(d, UpnpAction::kGetExternalIPAddress, UpnpActionArgs());
  set_text("upnp_cached_host", d->description_url.c_str());
  log_info(kLogPortMapping, "UPnP: Host '%s' added to cache.", d->description_url.c_str());
}

// Removes TCP then UDP, one per exchange. Each port is cleared before its delete, so the chain
// ends. With both gone the device goes idle, and the mapper ends if no port is wanted and nothing
// is out.
void UpnpMapper::RemoveNext(Device* d) {
  if (d->tcp_port) {
    uint16_t port = d->tcp_port;
    d->tcp_port = 0;
    return Delete(d, port, true);
  }
  if (d->udp_port) {
    uint16_t port = d->udp_port;
    d->udp_port = 0;
    return Delete(d, port, false);
  }
  d->step = kNone;
  if (fetches_.empty() && port_ == 0) End();
}

void UpnpMapper::Procedure(Device* d, UpnpAction action, int32_t error, const std::string& body) {
  UpnpSoapReply reply;
  upnp_scan_soap(body.data(), body.size(), &reply);
  // When the fetch itself succeeded, the SOAP fault code becomes the error.
  if (!error) error = reply.error_code;
  if (action == UpnpAction::kDeletePortMapping) {
    std::string what = string_fmt("%s port %d", d->remove_tcp ? "TCP" : "UDP", d->remove_port).c_str();
    if (error)
      log_info(kLogPortMapping, "UPnP: ERROR removing %s: (%d) %s", what.c_str(), error, error_text(error));
    else
      log_info(kLogPortMapping, "UPnP: Removed %s", what.c_str());
    // A failed delete is logged, but it stops neither the chain nor the add that follows.
    if (d->step == kRemove) return RemoveNext(d);
    return Add(d);
  }
  switch (d->step) {
    case kListing: {
      // The listing continues after each entry until an error or kListingLimit entries.
      bool more = !error && d->index + 1 < kListingLimit;
      if (!error && reply.internal_client) {
        Entry e = {reply.internal_client, reply.external_port, reply.internal_port, reply.tcp};
        // An entry repeating the last one's external port and protocol ends the listing and is not
        // kept.
        if (d->listing.size() >= 2 && d->listing.back().external_port == e.external_port &&
            d->listing.back().tcp == e.tcp)
          more = false;
        else
          d->listing.push_back(e);
      }
      if (more) {
        UpnpActionArgs args;
        args.index = ++d->index;
        return Exchange(d, UpnpAction::kGetGenericPortMappingEntry, args);
      }
      return ChoosePort(d);
    }
    case kAdd:
      if (!error) {
        log_debug(kLogPortMapping, "UPnP: Mapped %s", Mapping(d, d->candidate).c_str());
        log_info(kLogPortMapping, "UPnP: %s mapped successfully.", Mapping(d, d->candidate).c_str());
        return Mapped(d, d->candidate);
      }
      // A failed add is tried once more, after deleting the candidate's mapping; the delete's
      // reply adds again. A second failure ends the pass.
      if (d->first_attempt) {
        log_info(kLogPortMapping, "UPnP: ERROR mapping %s. Deleting mapping and trying again: (%d) %s",
                 Mapping(d, d->candidate).c_str(), error, error_text(error));
        d->first_attempt = false;
        return Delete(d, d->candidate, d->tcp);
      }
      log_info(kLogPortMapping, "UPnP: ERROR mapping %s: (%d) %s", Mapping(d, d->candidate).c_str(), error,
               error_text(error));
      d->step = kNone;
      return End();
    case kExternalAddress:
      if (!error && reply.external_ip) {
        external_ip_ = reply.external_ip;
        log_debug(kLogPortMapping, "UPnP: Got external IP: %I", external_ip_);
      } else {
        log_info(kLogPortMapping, "UPnP: Unable to get external IP.");
      }
      // The text form is stored whenever the reply carried one, even when it gave no usable
      // address.
      if (reply.external_ip_given) set_text("upnp.external_ip", reply.external_ip_text.c_str());
      Publish();
      d->step = kNone;
      return End();
    default: return;
  }
}

// Only busy_ changes, and nothing is closed here.
void UpnpMapper::End() { busy_ = false; }

// Stores the port both in the mapper and in the settings, then publishes.
void UpnpMapper::Record(bool tcp, uint16_t port) {
  (tcp ? tcp_port_ : udp_port_) = port;
  (tcp ? g_settings.upnp_external_tcp_port : g_settings.upnp_external_udp_port) = port;
  Publish();
}

void UpnpMapper::Publish() {
  // The report callback, when set, gets both ports and the external address, with 0 for a port
  // that was cleared.
  if (report_) report_(tcp_port_, udp_port_, external_ip_);
}
