// Local interfaces (see LocalInterface.h).
#include "net/LocalInterface.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "foundation/strutil.h"
#include "net/NetworkConfig.h"
#include "net/network.h"
#include "platform/Interfaces.h"

namespace {

// Used when no entry carries the address or its netmask is unknown.
constexpr uint32_t kDefaultNetmask = 0xFFFFFF00u;

// Wired, bonded and wireless interfaces, by their usual names here and
// elsewhere.
bool usual_name(const qstring& name) {
  // A plain prefix test: "en0", "eth1", "bond0" and "wlan0" all match.
  static const char* const kPrefixes[] = {"en", "eth", "bond", "wl"};
  for (const char* p : kPrefixes)
    if (string_starts_with(name.c_str(), p)) return true;
  return false;
}

// Addresses of any other family match neither family. For the IPv6 family, any address that is not
// IPv4 matches.
bool of_family(const SockAddr& a, uint8_t family) {
  if (a.family != SockAddr::kFamilyV4 && a.family != SockAddr::kFamilyV6) return false;
  return family == SockAddr::kFamilyV4 ? a.is_v4() : !a.is_v4();
}

struct ListReading {
  InterfaceList* list;
  bool with_bare;
};

// Records without a name are skipped. A record without an address is kept only by the "with bare"
// reading, carrying just the name and flags. An IPv4-mapped address is stored as plain IPv4 so
// that is_v4() and get_ip4() find it. Only an IPv4 netmask is stored, converted to host order;
// IPv6 entries keep 0.
void visit(void* context, const OsInterfaceRecord& rec) {
  auto* reading = static_cast<ListReading*>(context);
  if (!rec.name || (!rec.addr && !reading->with_bare)) return;
  InterfaceList* list = reading->list;
  InterfaceAddress e;
  e.name = rec.name;
  e.up = rec.up;
  e.loopback = rec.loopback;
  if (!rec.addr) {
    list->push_back(e);
    return;
  }
  e.address = SockAddr::from_sockaddr(rec.addr);
  if (e.address.is_v4_mapped()) e.address = e.address.to_v4();
  if (rec.netmask && rec.netmask->sa_family == AF_INET)
    e.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(rec.netmask)->sin_addr.s_addr);
  list->push_back(e);
}

}  // namespace

bool read_interface_list(InterfaceList* out) {
  out->clear();
  ListReading reading{out, false};
  return os_list_interfaces(visit, &reading);
}

bool read_interface_list_with_bare(InterfaceList* out) {
  out->clear();
  ListReading reading{out, true};
  return os_list_interfaces(visit, &reading);
}

SockAddr choose_interface_addr(const InterfaceList& list, uint8_t family, const char* bind_interface) {
  if (bind_interface && *bind_interface) {
    for (const InterfaceAddress& e : list)
      if (e.name == bind_interface && of_family(e.address, family)) return e.address;
  }
  for (int pass = 0; pass < 2; pass++) {
    for (const InterfaceAddress& e : list) {
      if (!e.up || e.loopback || e.address.is_loopback() || !of_family(e.address, family)) continue;
      if (pass == 0 && !usual_name(e.name)) continue;
      return e.address;
    }
  }
  return SockAddr::any();
}

// The setting is copied under the network lock, and the lock is released before the interfaces are
// compared.
SockAddr get_interface_addr(uint8_t family) {
  InterfaceList list;
  if (!read_interface_list(&list)) return SockAddr::any();
  qstring bind_interface;
  {
    NetworkLock lock;
    bind_interface = network_config().bind_interface;
  }
  return choose_interface_addr(list, family, bind_interface.c_str());
}

uint32_t get_local_ip4() { return get_interface_addr(SockAddr::kFamilyV4).get_ip4(); }

// The first entry carrying the address decides, even when a later entry with the same address has
// a netmask.
uint32_t netmask_of(const InterfaceList& list, uint32_t ip) {
  for (const InterfaceAddress& e : list)
    if (e.address.is_v4() && e.address.get_ip4() == ip) return e.netmask ? e.netmask : kDefaultNetmask;
  return kDefaultNetmask;
}

uint32_t get_netmask(uint32_t ip) {
  if (ip == 0) ip = get_local_ip4();
  InterfaceList list;
  if (!read_interface_list(&list)) return kDefaultNetmask;
  return netmask_of(list, ip);
}

// `out` is appended to, not cleared.
bool list_local_addresses(uint8_t family, Vector<SockAddr>* out) {
  InterfaceList list;
  if (!read_interface_list(&list)) return false;
  for (const InterfaceAddress& e : list)
    if (of_family(e.address, family)) out->push_back(e.address);
  return true;
}
