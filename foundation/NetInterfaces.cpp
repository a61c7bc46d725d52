// The interface map, built from the platform's interface records.
#include "foundation/NetInterfaces.h"

#include <cstring>

#include "foundation/strfmt.h"
#include "platform/Interfaces.h"

namespace {

// Non-IP families are always left out whatever the filter; setting both kIfOnlyV4 and kIfOnlyV6
// leaves out every address.
bool excluded(const SockAddr& a, uint32_t filter) {
  if (a.family != SockAddr::kFamilyV4 && a.family != SockAddr::kFamilyV6) return true;
  bool v4 = a.is_v4();
  if ((filter & kIfSkipLoopback) && a.is_loopback()) return true;
  if ((filter & kIfSkipNonLan) && !a.is_lan()) return true;
  if ((filter & kIfSkipLan) && a.is_lan()) return true;
  if ((filter & kIfOnlyV4) && !v4) return true;
  if ((filter & kIfOnlyV6) && v4) return true;
  return false;
}

// Keeps the vector sorted by address and port: inserts before the first greater element and drops
// an exact duplicate.
void add_address(Vector<SockAddr>& set, const SockAddr& a) {
  int64_t i = 0;
  for (; i < set.size(); i++) {
    int c = a.compare_with_port(set[i]);
    if (c == 0) return;
    if (c < 0) break;
  }
  *set.insert_at(i) = a;
}

// Carries the map and the filter through the untyped context pointer of the system walk.
struct WalkContext {
  InterfaceMap* map;
  uint32_t filter;
};

void visit_record(void* ctx, const OsInterfaceRecord& rec) {
  auto* w = static_cast<WalkContext*>(ctx);
  add_interface_record(*w->map, rec, w->filter);
}

}  // namespace

// The system may report one interface in several records, one per address, so the flags are
// combined with OR and an address is added to the entry for that name.
void add_interface_record(InterfaceMap& map, const OsInterfaceRecord& rec, uint32_t filter) {
  if (!rec.name) return;
  // Indexing the map creates the entry, so an interface stays listed even when its address is
  // filtered out.
  InterfaceInfo& info = map[qstring(rec.name)];
  info.up = info.up || rec.up;
  info.loopback = info.loopback || rec.loopback;
  // Shorter hardware addresses are ignored; a later record with one replaces the text of an
  // earlier record.
  if (rec.hw && rec.hw_len >= 6) {
    const unsigned char* h = rec.hw;
    string_fmt(info.mac, "%02x:%02x:%02x:%02x:%02x:%02x", h[0], h[1], h[2], h[3], h[4], h[5]);
  }
  if (rec.addr) {
    SockAddr a = SockAddr::from_sockaddr_listing(rec.addr);
    if (!excluded(a, filter)) add_address(info.addresses, a);
  }
}

InterfaceMap get_interface_macs(uint32_t filter) {
  InterfaceMap map;
  WalkContext ctx{&map, filter};
  // A failed walk discards whatever was gathered before the failure.
  if (!os_list_interfaces(visit_record, &ctx)) map.clear();
  return map;
}

Vector<SockAddr> get_interface_addresses(const char* name) {
  if (!name) return Vector<SockAddr>();
  InterfaceMap map = get_interface_macs(0);
  auto it = map.find(qstring(name));
  return it == map.end() ? Vector<SockAddr>() : it->second.addresses;
}

Vector<SockAddr> get_interface_addresses_ex(const char* mac) {
  if (!mac || !*mac) return Vector<SockAddr>();
  InterfaceMap map = get_interface_macs(0);
  for (const auto& p : map)
    if (p.second.mac == mac) return p.second.addresses;
  return Vector<SockAddr>();
}

qstring get_primary_mac() {
  // The flag drops only loopback addresses; the loopback interface itself stays in the map, so the
  // loop below skips it by its flag.
  InterfaceMap map = get_interface_macs(kIfSkipLoopback);
  if (map.empty()) return qstring("00:00:00:00:00:00");
  for (const auto& p : map)
    if (!p.second.loopback) return p.second.mac;
  return map.begin()->second.mac;
}

qstring primary_interface_name(const InterfaceMap& map) {
  static const char* const kPrefixes[] = {"en", "bond", "eth", "wl"};
  // Interfaces are the outer loop, so name order beats prefix order: with "bond0" and "en0"
  // present, "bond0" wins. Whether the interface is up is not tested here.
  for (const auto& p : map)
    for (const char* prefix : kPrefixes)
      if (strncmp(p.first.c_str(), prefix, strlen(prefix)) == 0) return p.first;
  for (const auto& p : map)
    if (p.second.up && !p.second.loopback) return p.first;
  return qstring();
}

qstring get_primary_interface_name() { return primary_interface_name(get_interface_macs(0)); }
