// The local-interface services of the network layer: which local address to
// use (the "bind_interface" setting, else the usual names of wired and
// wireless interfaces), the netmask of a local address, the gateway guess of
// port mapping, and the list of local addresses. The choice works on an
// interface list so that it can be fed one; the system's comes from
// platform/Interfaces.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"

// One address of an interface, in the system's order.
struct InterfaceAddress {
  qstring name;
  bool up = false;
  bool loopback = false;
  SockAddr address;
  uint32_t netmask = 0;  // IPv4: host order; 0 when unknown
};
using InterfaceList = std::vector<InterfaceAddress>;

// The system's list; false when it cannot be read.
bool read_interface_list(InterfaceList* out);
// The same, plus one entry holding the any address for each record that
// carries no IP address, so that interfaces without any address are seen.
bool read_interface_list_with_bare(InterfaceList* out);

// The address to use for a family (SockAddr::kFamilyV4 or kFamilyV6): with
// `bind_interface` set, the first address of that family of the interface
// so named; otherwise (or when it has none) the first up, non-loopback
// interface of that family named en*, eth*, bond* or wl*, then any up,
// non-loopback one; else the any address.
SockAddr choose_interface_addr(const InterfaceList& list, uint8_t family, const char* bind_interface);
// The same over the system's list and the configured "bind_interface".
SockAddr get_interface_addr(uint8_t family);
// The IPv4 number of get_interface_addr for IPv4.
uint32_t get_local_ip4();

// The netmask of a local IPv4 address (host order; 0 means get_local_ip4()):
// that of the first entry carrying it, else 255.255.255.0.
uint32_t netmask_of(const InterfaceList& list, uint32_t ip);
uint32_t get_netmask(uint32_t ip);
// The router's usual address: the first host of the local subnet.
inline uint32_t gateway_guess(uint32_t ip, uint32_t netmask) { return (ip & netmask) | 1; }
// Two addresses are in one subnet when they differ only outside the mask.
inline bool same_subnet(uint32_t a, uint32_t b, uint32_t mask) { return ((a ^ b) & mask) == 0; }

// Appends every local address of the family, in the system's order; false
// when the list cannot be read.
bool list_local_addresses(uint8_t family, Vector<SockAddr>* out);

// Platform probes the resolver and the start-up ask; both false here.
inline bool is_network_unavailable() { return false; }
inline bool is_ipv6_installed() { return false; }
