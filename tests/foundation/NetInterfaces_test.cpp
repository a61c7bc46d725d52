// The interface map: address filters, hardware address texts, the primary
// interface and the lookups by name and hardware address.
#include "foundation/NetInterfaces.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

#include "foundation/strfmt.h"
#include "platform/Interfaces.h"

namespace {

struct Addr {
  sockaddr_storage ss{};
  explicit Addr(const char* text) {
    if (strchr(text, ':')) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, text, &s6->sin6_addr);
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      inet_pton(AF_INET, text, &s4->sin_addr);
    }
  }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

const unsigned char kMac[6] = {0x00, 0x1a, 0x2B, 0xff, 0x01, 0x10};

// A machine with a loopback, a wired interface with a LAN and a public
// address, and a down interface without a hardware address.
InterfaceMap sample_map(uint32_t filter) {
  InterfaceMap map;
  Addr lo4("127.0.0.1"), lo6("::1"), lan4("192.168.1.20"), pub4("8.8.4.4"), ll6("fe80::1"), pub6("2001:db8::5");
  struct Rec {
    const char* name;
    bool up, loopback;
    const unsigned char* hw;
    const Addr* addr;
  };
  const Rec recs[] = {
      {"lo", true, true, nullptr, &lo4},        {"lo", true, true, nullptr, &lo6},
      {"eth0", true, false, kMac, nullptr},     {"eth0", true, false, nullptr, &pub4},
      {"eth0", true, false, nullptr, &lan4},    {"eth0", true, false, nullptr, &ll6},
      {"eth0", true, false, nullptr, &pub6},    {"eth0", true, false, nullptr, &lan4},
      {"tun9", false, false, nullptr, nullptr},
  };
  for (const Rec& r : recs) {
    OsInterfaceRecord rec;
    rec.name = r.name;
    rec.up = r.up;
    rec.loopback = r.loopback;
    rec.hw = r.hw;
    rec.hw_len = r.hw ? 6 : 0;
    rec.addr = r.addr ? r.addr->sa() : nullptr;
    add_interface_record(map, rec, filter);
  }
  return map;
}

std::string addresses_of(const InterfaceMap& map, const char* name) {
  std::string out;
  auto it = map.find(qstring(name));
  if (it == map.end()) return "absent";
  for (const SockAddr& a : it->second.addresses) {
    char buf[64];
    format_buf(buf, sizeof buf, "%a", a);
    out += (out.empty() ? "" : " ") + std::string(buf);
  }
  return out;
}

}  // namespace

TEST(NetInterfaces, FiltersLeaveOutAddressesNotInterfaces) {
  struct Case {
    uint32_t filter;
    const char* lo;
    const char* eth0;
  };
  const Case cases[] = {
      {0, "::1 127.0.0.1", "2001:db8::5 fe80::1 8.8.4.4 192.168.1.20"},
      {kIfSkipLoopback, "", "2001:db8::5 fe80::1 8.8.4.4 192.168.1.20"},
      {kIfSkipNonLan, "127.0.0.1", "fe80::1 192.168.1.20"},
      {kIfSkipLan, "::1", "2001:db8::5 8.8.4.4"},
      {kIfOnlyV4, "127.0.0.1", "8.8.4.4 192.168.1.20"},
      {kIfOnlyV6, "::1", "2001:db8::5 fe80::1"},
      {kIfSkipLoopback | kIfOnlyV4 | kIfSkipLan, "", "8.8.4.4"},
  };
  for (const Case& c : cases) {
    InterfaceMap map = sample_map(c.filter);
    ASSERT_EQ(map.size(), 3);
    EXPECT_EQ(addresses_of(map, "lo"), c.lo) << c.filter;
    EXPECT_EQ(addresses_of(map, "eth0"), c.eth0) << c.filter;
    EXPECT_EQ(addresses_of(map, "tun9"), "") << c.filter;
  }
  InterfaceMap map = sample_map(0);
  EXPECT_EQ(map.find(qstring("eth0"))->second.mac, "00:1a:2b:ff:01:10");
  EXPECT_EQ(map.find(qstring("tun9"))->second.mac, "");
}

TEST(NetInterfaces, PrimaryInterfaceName) {
  struct Case {
    std::vector<std::pair<const char*, bool>> names;  // name, up
    const char* primary;
  };
  const Case cases[] = {
      {{{"bond0", true}, {"en0", true}}, "bond0"},
      {{{"docker0", true}, {"eth0", false}, {"lo", true}}, "eth0"},
      {{{"lo", true}, {"wlp2s0", true}}, "wlp2s0"},
      {{{"lo", true}, {"tap0", false}, {"veth1", true}}, "veth1"},
      {{{"lo", true}}, ""},
  };
  for (const Case& c : cases) {
    InterfaceMap map;
    for (auto& [name, up] : c.names) {
      OsInterfaceRecord rec;
      rec.name = name;
      rec.up = up;
      rec.loopback = strcmp(name, "lo") == 0;
      add_interface_record(map, rec, 0);
    }
    EXPECT_EQ(primary_interface_name(map), c.primary);
  }
}

TEST(NetInterfaces, ThisMachine) {
  InterfaceMap all = get_interface_macs(0);
  ASSERT_FALSE(all.empty());
  auto lo = all.find(qstring("lo"));
  if (lo == all.end()) GTEST_SKIP() << "no loopback interface named lo";
  EXPECT_TRUE(lo->second.loopback);
  Vector<SockAddr> by_name = get_interface_addresses("lo");
  EXPECT_EQ(by_name.size(), lo->second.addresses.size());
  EXPECT_TRUE(get_interface_addresses("no-such-interface").empty());
  EXPECT_TRUE(get_interface_macs(kIfSkipLoopback).find(qstring("lo"))->second.addresses.empty());

  qstring mac = get_primary_mac();
  EXPECT_TRUE(mac.empty() || mac.size() == 17u);
  // The lookup by hardware address finds the interface that has it.
  for (const auto& p : all) {
    if (p.second.mac.empty()) continue;
    int holders = 0;
    for (const auto& q : all) holders += q.second.mac == p.second.mac;
    if (holders != 1) continue;
    Vector<SockAddr> by_mac = get_interface_addresses_ex(p.second.mac.c_str());
    ASSERT_EQ(by_mac.size(), p.second.addresses.size()) << p.first;
    for (int64_t i = 0; i < by_mac.size(); i++) EXPECT_TRUE(by_mac[i] == p.second.addresses[i]);
  }
  EXPECT_TRUE(get_interface_addresses_ex("zz:zz:zz:zz:zz:zz").empty());
}
