// The network kind of interface lists fed to the rule (not this machine's):
// loopback alone still counts as a network, so that devices on a machine or
// namespace with only loopback keep their folders running.
#include "net/NetworkKind.h"

#include <gtest/gtest.h>

namespace {

// One interface record in a test listing: its name, whether it is up, whether it is loopback, and
// an optional address text.
struct If {
  const char* name;
  bool up;
  bool loopback;
  const char* address;  // null: an interface record without an address
};

// Builds an InterfaceList with one InterfaceAddress per entry, in order, so one name can appear
// twice: once without an address and once with one. Each such record stays separate in the list.
InterfaceList list_of(std::initializer_list<If> entries) {
  InterfaceList list;
  for (const If& i : entries) {
    InterfaceAddress e;
    e.name = i.name;
    e.up = i.up;
    e.loopback = i.loopback;
    // A null text leaves the record's address as default-constructed, with no parse attempted.
    if (i.address) e.address = SockAddr::parse(i.address);
    list.push_back(e);
  }
  return list;
}

}  // namespace

// The cases show the rule. IPv4 on an up, non-loopback interface gives wired whatever its name.
// Link-local IPv6, no address or a down interface give none. A list holding only loopback, or
// nothing at all, gives wired. A non-empty bind_interface judges only the interface of that name:
// "lo" counts as wired, while a named interface without IPv4, or a name that matches nothing,
// gives none.
TEST(NetworkKind, KindOfInterfaceLists) {
  const If lo4 = {"lo", true, true, "127.0.0.1"};
  const If lo6 = {"lo", true, true, "::1"};
  const If lo_bare = {"lo", true, true, nullptr};
  struct Case {
    const char* name;
    InterfaceList list;
    const char* bind_interface;
    NetworkKind want;
  };
  const Case cases[] = {
      {"an up interface with IPv4",
       list_of({lo_bare, lo4, {"eth0", true, false, nullptr}, {"eth0", true, false, "10.0.0.2"}}), "", kNetworkWired},
      {"an unusual name with IPv4 still counts",
       list_of({lo4, {"docker0", true, false, "172.17.0.1"}, {"eth0", true, false, nullptr}}), "", kNetworkWired},
      {"interfaces without IPv4",
       list_of({lo_bare,
                lo4,
                lo6,
                {"eth0", true, false, nullptr},
                {"eth0", true, false, "fe80::1"},
                {"wlan0", false, false, nullptr}}),
       "", kNetworkNone},
      {"IPv4 only on a down interface", list_of({lo4, {"eth0", false, false, "10.0.0.2"}}), "", kNetworkNone},
      {"only loopback", list_of({lo_bare, lo4, lo6}), "", kNetworkWired},
      {"only loopback, without addresses", list_of({lo_bare}), "", kNetworkWired},
      {"no interfaces at all", InterfaceList{}, "", kNetworkWired},
      {"bind_interface lo beside interfaces without IPv4", list_of({lo4, {"eth0", true, false, nullptr}}), "lo",
       kNetworkWired},
      {"bind_interface lo without an address", list_of({lo_bare, {"eth0", true, false, nullptr}}), "lo", kNetworkWired},
      {"bind_interface with IPv4", list_of({lo4, {"eth0", true, false, nullptr}, {"vpn0", true, false, "172.16.0.9"}}),
       "vpn0", kNetworkWired},
      {"bind_interface without an address, others have one",
       list_of(
           {lo4, {"eth0", true, false, "10.0.0.2"}, {"vpn0", true, false, nullptr}, {"vpn0", true, false, "fe80::2"}}),
       "vpn0", kNetworkNone},
      {"bind_interface naming no interface", list_of({lo4, {"eth0", true, false, "10.0.0.2"}}), "vpn0", kNetworkNone},
  };
  // A failing case is reported under its name, so one run shows every case that differs.
  for (const Case& c : cases) EXPECT_EQ(network_kind_of(c.list, c.bind_interface), c.want) << c.name;
}
