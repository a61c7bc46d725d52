// The machine's network interfaces by name, with their hardware addresses and
// IP addresses: the device record's hardware address, the addresses to bind
// to and to announce.
#pragma once

#include <cstdint>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"

struct OsInterfaceRecord;

struct InterfaceInfo {
  // "%02x:%02x:%02x:%02x:%02x:%02x", empty when the system reported none.
  qstring mac;
  // No duplicates, in address order.
  Vector<SockAddr> addresses;
  bool up = false;
  bool loopback = false;
};

using InterfaceMap = Map<qstring, InterfaceInfo>;

// Address filter flags; an address is left out when any set flag says so.
enum : uint32_t {
  kIfSkipLoopback = 0x1,  // 127.0.0.1 and ::1
  kIfSkipNonLan = 0x2,    // addresses that are not local-network addresses
  kIfSkipLan = 0x4,       // local-network addresses
  kIfOnlyV4 = 0x8,
  kIfOnlyV6 = 0x10,
};

// Every interface, ordered by name (an interface whose addresses were all
// filtered out is still listed). Empty when the system list cannot be read.
InterfaceMap get_interface_macs(uint32_t filter);
// Adds one system record to the map (the walk above uses it for each record).
void add_interface_record(InterfaceMap& map, const OsInterfaceRecord& record, uint32_t filter);

// The addresses of the interface with that name, or with that hardware
// address text; empty when there is none.
Vector<SockAddr> get_interface_addresses(const char* name);
Vector<SockAddr> get_interface_addresses_ex(const char* mac);

// The hardware address text of the first interface in name order that is not
// a loopback interface (the loopback one when there is no other; empty when
// that interface reported none); "00:00:00:00:00:00" with no interface.
qstring get_primary_mac();

// The interface that stands for "the machine's network": the first in name
// order whose name begins "en" or "bond" (the usual names elsewhere) or "eth"
// or "wl" (Linux names); else the first that is up and not a loopback
// interface; empty when none.
qstring get_primary_interface_name();
qstring primary_interface_name(const InterfaceMap& map);
