// Matching client addresses against restriction lists: IPv4 entries with
// dotted masks and prefix lengths, IPv6 entries, IPv4-mapped clients, and
// entries that can match nothing.
#include "net/AddressList.h"

#include <gtest/gtest.h>

namespace {

SockAddr addr(const char* text) {
  bool ok = false;
  SockAddr a = SockAddr::parse(text, &ok);
  EXPECT_TRUE(ok) << text;
  return a;
}

// The form a dual-stack listener reports for an IPv4 client.
SockAddr mapped(const char* v4) {
  SockAddr a = addr(v4);
  a.family = SockAddr::kFamilyV6;
  return a;
}

}  // namespace

TEST(AddressList, Matching) {
  struct Case {
    const char* list;
    const char* address;
    bool match;
  };
  const Case cases[] = {
      {"", "1.2.3.4", true},
      {"", "::1", true},
      {"192.168.1.0/24", "192.168.1.77", true},
      {"192.168.1.0/24", "192.168.2.77", false},
      {"192.168.1.0/255.255.255.0", "192.168.1.200", true},
      {"192.168.1.0/255.0.255.0", "192.168.1.200", false},  // not a contiguous mask
      {"192.168.1.5/32", "192.168.1.5", false},             // /32 and /0 match nothing
      {"0.0.0.0/0", "8.8.8.8", false},
      {"192.168.1.5/255.255.255.255", "192.168.1.5", true},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"10.0.0.0/8,192.168.0.0/16", "192.168.9.9", true},
      {"bogus,10.0.0.1", "10.0.0.1", true},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},  // an IPv6 entry never matches IPv4
      {"fe80::1/64", "fe80::1", true},
      {"fe80::1", "fe80::2", false},
      {"127.0.0.1", "::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.address);
    EXPECT_EQ(address_in_list(addr(c.address), c.list), c.match);
  }
  EXPECT_TRUE(address_in_list(addr("1.2.3.4"), nullptr));
  EXPECT_TRUE(address_in_list(mapped("192.168.1.77"), "192.168.1.0/24"));
  EXPECT_FALSE(address_in_list(mapped("192.168.2.77"), "192.168.1.0/24"));
}

TEST(AddressList, Netmasks) {
  EXPECT_TRUE(is_valid_netmask(0xFFFFFFFFu));
  EXPECT_TRUE(is_valid_netmask(0xFFFFFF00u));
  EXPECT_TRUE(is_valid_netmask(0xC0000000u));
  EXPECT_FALSE(is_valid_netmask(0x80000000u));
  EXPECT_FALSE(is_valid_netmask(0));
  EXPECT_FALSE(is_valid_netmask(0xFF00FF00u));
}
