// The choice of the local interface, fed interface lists rather than read
// from this machine, and the netmask and gateway guesses.
#include "net/LocalInterface.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/strfmt.h"

namespace {

struct If {
  const char* name;
  bool up;
  const char* address;  // with "/" and the prefix length for IPv4
};

// Builds an InterfaceList from text entries by splitting each address at "/". The loopback flag
// comes from the parsed address. A prefix length becomes a host-order mask, so "/12" gives ~0 <<
// 20 = 0xFFF00000. Entries without a slash, the IPv6 ones here, keep whatever netmask
// InterfaceAddress starts with.
InterfaceList list_of(std::initializer_list<If> entries) {
  InterfaceList list;
  for (const If& i : entries) {
    InterfaceAddress e;
    e.name = i.name;
    e.up = i.up;
    std::string text = i.address;
    size_t slash = text.find('/');
    e.address = SockAddr::parse(text.substr(0, slash).c_str());
    e.loopback = e.address.is_loopback();
    if (slash != std::string::npos) {
      int prefix = std::stoi(text.substr(slash + 1));
      // Prefix 0 is handled on its own because shifting a 32-bit value by 32 is undefined in C++.
      e.netmask = prefix ? ~uint32_t{0} << (32 - prefix) : 0;
    }
    list.push_back(e);
  }
  return list;
}

// Renders an address with format_tls "%a" so that results compare as text, with "::" standing for
// the any address.
std::string text(const SockAddr& a) { return format_tls("%a", &a); }

}  // namespace

TEST(LocalInterface, ChoiceOfTheAddressToUse) {
  struct Case {
    const char* name;
    InterfaceList list;
    const char* bind_interface;
    const char* want;
  };
  // A null or empty bind_interface means no interface is asked for. Several entries may share one
  // name, each giving one address of that interface.
  const Case cases[] = {
      {"bind_interface gives its first IPv4 address",
       list_of({{"eth0", true, "10.0.0.2/8"},
                {"vpn0", true, "fe80::1"},
                {"vpn0", true, "172.16.0.9/12"},
                {"vpn0", true, "172.16.0.10/12"}}),
       "vpn0", "172.16.0.9"},
      {"bind_interface without an address falls back",
       list_of({{"eth0", true, "10.0.0.2/8"}, {"vpn0", true, "fe80::1"}}), "vpn0", "10.0.0.2"},
      {"usual names first", list_of({{"docker0", true, "172.17.0.1/16"}, {"wlp2s0", true, "192.168.1.23/24"}}), "",
       "192.168.1.23"},
      {"eth and bond count", list_of({{"virbr0", true, "192.168.122.1/24"}, {"bond0", true, "10.1.1.1/8"}}), nullptr,
       "10.1.1.1"},
      {"an interface that is down is passed over",
       list_of({{"en0", false, "10.9.9.9/8"}, {"eth1", true, "10.2.2.2/8"}}), nullptr, "10.2.2.2"},
      {"any up non-loopback one otherwise", list_of({{"lo", true, "127.0.0.1/8"}, {"tun0", true, "100.64.0.5/10"}}),
       nullptr, "100.64.0.5"},
      {"IPv6 only does not answer for IPv4", list_of({{"eth0", true, "fe80::2"}}), nullptr, "::"},
      {"loopback only gives the any address", list_of({{"lo", true, "127.0.0.1/8"}}), nullptr, "::"},
      {"nothing at all", {}, nullptr, "::"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the IPv4 family is asked for, which is why the IPv6-only and loopback-only lists expect
    // "::".
    EXPECT_EQ(text(choose_interface_addr(c.list, SockAddr::kFamilyV4, c.bind_interface)), c.want);
  }
}

TEST(LocalInterface, NetmaskAndGatewayGuess) {
  InterfaceList list = list_of({{"eth0", true, "10.0.0.2/8"}, {"wlan0", true, "192.168.1.23/24"}});
  EXPECT_EQ(netmask_of(list, 0x0A000002), 0xFF000000u);
  // An address no interface has.
  EXPECT_EQ(netmask_of(list, 0xC0A80263), 0xFFFFFF00u);
  // With an empty list the test still expects a /24 mask, as it does for the unknown address
  // above.
  EXPECT_EQ(netmask_of({}, 0xC0A80117), 0xFFFFFF00u);
  uint32_t local = 0xC0A80117;  // 192.168.1.23
  EXPECT_EQ(gateway_guess(local, netmask_of(list, local)), 0xC0A80101u);
  EXPECT_TRUE(same_subnet(0xC0A80117, 0xC0A801FE, 0xFFFFFF00));
  EXPECT_FALSE(same_subnet(0xC0A80117, 0xC0A80201, 0xFFFFFF00));
}
