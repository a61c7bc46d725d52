// The network kind of an interface list (see NetworkKind.h).
#include "net/NetworkKind.h"

#include "net/NetworkConfig.h"
#include "net/network.h"

namespace {

bool usable_ip4(const InterfaceAddress& e) {
  return e.address.is_v4() && e.address.get_ip4() != 0 && !e.address.is_loopback();
}

}  // namespace

// With bind_interface set, only that name counts, whether up or not: loopback or a non-zero IPv4
// address makes it wired, and an unknown name gives none. Otherwise, any up non-loopback entry
// with a usable IPv4 address gives wired. A list of only loopback entries, or an empty one, also
// gives wired. Non-loopback entries without a usable address give none.
NetworkKind network_kind_of(const InterfaceList& list, const char* bind_interface) {
  if (bind_interface && *bind_interface) {
    for (const InterfaceAddress& e : list) {
      if (e.name != bind_interface) continue;
      if (e.loopback || (e.address.is_v4() && e.address.get_ip4() != 0)) return kNetworkWired;
    }
    return kNetworkNone;
  }
  bool other_than_loopback = false;
  for (const InterfaceAddress& e : list) {
    if (e.loopback) continue;
    other_than_loopback = true;
    if (e.up && usable_ip4(e)) return kNetworkWired;
  }
  return other_than_loopback ? kNetworkNone : kNetworkWired;
}

// Fills the caller's list when one is given, so it can reuse the reading. An unreadable list is
// cleared and answered as wired.
NetworkKind current_network_kind(InterfaceList* read) {
  InterfaceList own;
  InterfaceList& list = read ? *read : own;
  if (!read_interface_list_with_bare(&list)) {
    list.clear();
    return kNetworkWired;
  }
  qstring bind_interface;
  {
    NetworkLock lock;
    bind_interface = network_config().bind_interface;
  }
  return network_kind_of(list, bind_interface.c_str());
}
