// SockAddr: the text reader and its refusals, ordering, the local-network
// tests, the compact forms peers send, and system socket addresses.
#include "foundation/SockAddr.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "foundation/qvlog.h"
#include "foundation/strfmt.h"

namespace {

std::string text_of(const SockAddr& a) { return string_fmt("%A", a).c_str(); }

SockAddr parsed(const char* text) {
  bool ok = false;
  SockAddr a = SockAddr::parse(text, &ok);
  EXPECT_TRUE(ok) << text;
  return a;
}

}  // namespace

TEST(SockAddr, ParseReadsEachForm) {
  struct Row {
    const char* text;
    uint8_t family;
    const char* printed;
  } rows[] = {
      {"10.1.2.3:8888", 2, "10.1.2.3:8888"},  {"10.1.2.3", 2, "10.1.2.3:0"},
      {"010.001.002.003", 2, "10.1.2.3:0"},  // decimal parts, not octal
      {"1.2.3.4:", 2, "1.2.3.4:0"},           {"255.255.255.255:65535", 2, "255.255.255.255:65535"},
      {"[::1]:80", 30, "[::1]:80"},           {"[::1]", 30, "[::1]:0"},
      {"[::ffff:1.2.3.4]:5", 2, "1.2.3.4:5"}, {"fe80::1", 30, "[fe80::1]:0"},
      {"::ffff:1.2.3.4", 2, "1.2.3.4:0"},     {"2001:db8::7", 30, "[2001:db8::7]:0"},
  };
  for (const Row& r : rows) {
    bool ok = false;
    SockAddr a = SockAddr::parse(r.text, &ok);
    EXPECT_TRUE(ok) << r.text;
    EXPECT_EQ(a.family, r.family) << r.text;
    EXPECT_EQ(a.scope, 0u);
    EXPECT_EQ(text_of(a), r.printed);
  }
  // IPv4 is held in the mapped form whichever way it came in.
  EXPECT_EQ(parsed("1.2.3.4"), SockAddr::from_ip4(0x01020304, 0));
  EXPECT_EQ(parsed("[::ffff:1.2.3.4]"), SockAddr::from_ip4(0x01020304, 0));
}

TEST(SockAddr, ParseRefusesWhatIsNotAnAddress) {
  const char* bad[] = {
      "1.2.3",    "256.1.1.1",     "1.2.3.4.5",         "",           "1..2.3", "a.b.c.d", " 1.2.3.4",  "1.2.3.-4",
      "1.2.3.4 ", "1.2.3.4:99999", "1.2.3.4:8x",        "1.2.3.4:-1", "[::1",   "[zz]:1",  "[::1]:80x", "fe80::1%eth0",
      "1:2",      "[1.2.3.4]:80",  "99999999999.1.1.1", "[::1]80",    "[::1] ",
  };
  for (const char* text : bad) {
    bool ok = true;
    SockAddr a = SockAddr::parse(text, &ok);
    EXPECT_FALSE(ok) << text;
    EXPECT_EQ(a, SockAddr::any()) << text;
  }
  bool ok = true;
  EXPECT_EQ(SockAddr::parse(nullptr, &ok), SockAddr::any());
  EXPECT_FALSE(ok);
  // The any address: IPv6 "::" port 0.
  EXPECT_EQ(SockAddr::any().family, SockAddr::kFamilyV6);
  EXPECT_EQ(text_of(SockAddr::any()), "[::]:0");
}

TEST(SockAddr, Ordering) {
  // Expected order: IPv6 by bytes first, then IPv4 by number; ports break ties.
  std::vector<SockAddr> want = {
      parsed("[::1]:9"),    parsed("[fe80::1]:1"), parsed("9.0.0.0:5"),   parsed("10.0.0.0:1"),
      parsed("10.0.0.0:2"), parsed("10.0.0.1:0"),  parsed("200.1.1.1:0"),
  };
  std::vector<SockAddr> got = want;
  std::mt19937 rng(7);
  for (int round = 0; round < 5; round++) {
    std::shuffle(got.begin(), got.end(), rng);
    std::sort(got.begin(), got.end());
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i], want[i]) << text_of(want[i]);
  }
  // Both forms of one IPv4 address are alike in the order, not under ==.
  SockAddr v4 = parsed("10.0.0.1:7");
  SockAddr mapped = v4;
  mapped.family = SockAddr::kFamilyV6;
  EXPECT_EQ(v4.compare(mapped), 0);
  EXPECT_EQ(v4.compare_with_port(mapped), 0);
  EXPECT_NE(v4, mapped);
  // The address order ignores ports; the scope is never compared.
  SockAddr other_port = v4;
  other_port.port = 1;
  other_port.scope = 99;
  EXPECT_EQ(v4.compare(other_port), 0);
  EXPECT_GT(v4.compare_with_port(other_port), 0);
}

TEST(SockAddr, LoopbackAndLocalNetwork) {
  struct Row {
    const char* text;
    bool loopback;
    bool lan;
  } rows[] = {
      {"127.0.0.1", true, true},       {"127.0.0.2", false, true},   {"10.255.0.1", false, true},
      {"192.168.7.7", false, true},    {"169.254.1.1", false, true}, {"172.16.0.0", false, true},
      {"172.31.255.255", false, true}, {"172.32.0.0", false, false}, {"200.1.1.1", false, false},
      {"8.8.8.8", false, false},       {"::1", true, false},         {"fe80::1", false, true},
      {"fec0::1", false, true},        {"fe00::1", false, false},    {"::ffff:127.0.0.1", true, true},
      {"2001:db8::1", false, false},
  };
  for (const Row& r : rows) {
    SockAddr a = parsed(r.text);
    EXPECT_EQ(a.is_loopback(), r.loopback) << r.text;
    EXPECT_EQ(a.is_lan(), r.lan) << r.text;
  }
  // A mapped address held as family 30 is tested as IPv4.
  SockAddr mapped = parsed("192.168.1.1");
  mapped.family = SockAddr::kFamilyV6;
  EXPECT_TRUE(mapped.is_v4_mapped());
  EXPECT_TRUE(mapped.is_lan());
}

TEST(SockAddr, CompactFormsRoundTrip) {
  SockAddr mapped6 = parsed("1.2.3.4:5");
  mapped6.family = SockAddr::kFamilyV6;
  struct Row {
    SockAddr addr;
    bool with_port;
    size_t length;
    uint8_t family_back;
  } rows[] = {
      {parsed("10.1.2.3:8888"), true, 6, 2},
      {parsed("10.1.2.3:8888"), false, 4, 2},
      {parsed("[::1]:80"), true, 18, 30},
      {parsed("[fe80::1]:80"), false, 16, 30},
      {mapped6, true, 18, 30},  // a mapped address keeps family 30
  };
  for (const Row& r : rows) {
    uint8_t bytes[SockAddr::kCompactMax];
    size_t n = r.addr.to_compact(bytes, r.with_port);
    EXPECT_EQ(n, r.length) << text_of(r.addr);
    SockAddr back = SockAddr::parse("9.9.9.9:9");
    back.scope = 42;
    ASSERT_TRUE(back.from_compact(bytes, n));
    EXPECT_EQ(back.family, r.family_back);
    EXPECT_EQ(back.compare(r.addr), 0);
    EXPECT_EQ(back.port, r.with_port ? r.addr.port : 0);
    EXPECT_EQ(back.scope, 42u);  // left as it was

    Vector<uint8_t> v;
    v.push_back(0xEE);
    r.addr.append_compact(v, r.with_port);
    ASSERT_EQ(v.size(), static_cast<int64_t>(n + 1));
    EXPECT_EQ(memcmp(v.begin() + 1, bytes, n), 0);
  }
  // Network byte order on the wire.
  uint8_t bytes[SockAddr::kCompactMax];
  ASSERT_EQ(parsed("10.1.2.3:8888").to_compact(bytes, true), 6u);
  const uint8_t want[6] = {10, 1, 2, 3, 0x22, 0xB8};
  EXPECT_EQ(memcmp(bytes, want, 6), 0);

  // Any other length from a peer is refused: address and port zeroed, no
  // byte read beyond the given length.
  for (size_t len : {0, 1, 5, 7, 15, 17, 19, 1000}) {
    SockAddr a = parsed("10.1.2.3:8888");
    std::vector<uint8_t> junk(len ? len : 1, 0xAA);
    EXPECT_FALSE(a.from_compact(junk.data(), len)) << len;
    EXPECT_EQ(a.family, SockAddr::kFamilyV4);
    EXPECT_EQ(a.port, 0);
    EXPECT_EQ(a.get_ip4(), 0u);
  }
}

TEST(SockAddr, SystemAddressesAndConversions) {
  for (const char* text : {"10.1.2.3:8888", "[2001:db8::7]:443"}) {
    SockAddr a = parsed(text);
    sockaddr_storage ss;
    uint32_t len = a.to_sockaddr(&ss);
    if (a.family == SockAddr::kFamilyV4) {
      EXPECT_EQ(len, sizeof(sockaddr_in));
      const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
      EXPECT_EQ(in->sin_family, AF_INET);
      EXPECT_EQ(in->sin_port, htons(8888));
      EXPECT_EQ(in->sin_addr.s_addr, htonl(0x0A010203));
    } else {
      EXPECT_EQ(len, sizeof(sockaddr_in6));
      EXPECT_EQ(ss.ss_family, AF_INET6);
    }
    EXPECT_EQ(SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss)), a) << text;
  }

  // A system IPv6 address keeps family 30 even when it maps IPv4.
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(5);
  in6.sin6_scope_id = 3;
  SockAddr m = parsed("1.2.3.4");
  memcpy(&in6.sin6_addr, m.addr, 16);
  SockAddr from6 = SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&in6));
  EXPECT_EQ(from6.family, SockAddr::kFamilyV6);
  EXPECT_EQ(from6.scope, 0u);
  EXPECT_EQ(text_of(from6), "1.2.3.4:5");
  SockAddr v4 = from6.to_v4();
  EXPECT_EQ(v4, SockAddr::from_ip4(0x01020304, 5));

  // The listing form: twelve zero bytes before an IPv4 address.
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(80);
  in.sin_addr.s_addr = htonl(0xC0A80001);
  SockAddr listed = SockAddr::from_sockaddr_listing(reinterpret_cast<sockaddr*>(&in));
  EXPECT_EQ(listed.family, SockAddr::kFamilyV4);
  for (int i = 0; i < 12; i++) EXPECT_EQ(listed.addr[i], 0) << i;
  EXPECT_EQ(listed.get_ip4(), 0xC0A80001u);
  EXPECT_EQ(text_of(listed), "192.168.0.1:80");

  // Unknown families and null give the all-zero value.
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_EQ(SockAddr::from_sockaddr(&other).family, 0);
  EXPECT_EQ(SockAddr::from_sockaddr(nullptr).family, 0);

  // 16 raw bytes: mapped ones become family 2.
  EXPECT_EQ(SockAddr::from_ip6(m.addr, 1).family, SockAddr::kFamilyV4);
  EXPECT_EQ(SockAddr::from_ip6(parsed("::1").addr, 1).family, SockAddr::kFamilyV6);

  // to_v4 of a real IPv6 address is reported and gives 0.0.0.0:0.
  uint64_t reports = assert_failed_count();
  SockAddr none = parsed("[::1]:80").to_v4();
  EXPECT_EQ(assert_failed_count(), reports + 1);
  EXPECT_EQ(none, SockAddr::from_ip4(0, 0));
}
