// Server lists: reading address texts with a default port, the order by IPv4
// address, the pick for a folder in both modes (checked against the rule
// computed here from SHA-1), the pick for a pair of devices in either order,
// and the saved form.
#include "sync/ServerList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/SyncSerializer.h"
#include "foundation/hashes.h"
#include "foundation/strfmt.h"

namespace {

// string_fmt's %A renders an address with its port, and an IPv6 address in brackets.
std::string text_of(const SockAddr& a) { return string_fmt("%A", a).c_str(); }

std::vector<std::string> texts_of(const ServerList& list) {
  std::vector<std::string> out;
  for (const ServerList::Entry& e : list.entries()) out.push_back(text_of(e.address));
  return out;
}

// Reads four bytes big-endian, e.g. {0x01, 0x02, 0x03, 0x04} gives 0x01020304.
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Only the first four digest bytes take part in the comparisons below.
uint32_t sha1_head(const std::vector<uint8_t>& bytes) {
  SHA1Hasher h;
  return be32(h.finish_with(bytes.data(), bytes.size()));
}

ServerList servers(std::vector<qstring> texts) {
  ServerList list;
  // Any text without a port gets 3000.
  list.SetFromStrings(texts, 3000);
  return list;
}

}  // namespace

TEST(ServerList, TextsDefaultPortsAndOrder) {
  // The unparseable text is dropped, the IPv6 entry sorts ahead of all IPv4 ones, and IPv4 entries
  // go by address, not by input order.
  ServerList list = servers({"10.0.0.9", "192.168.1.1:4000", "10.0.0.1:5000", "not an address", "[2001:db8::2]"});
  EXPECT_EQ(texts_of(list),
            (std::vector<std::string>{"[2001:db8::2]:3000", "10.0.0.1:5000", "10.0.0.9:3000", "192.168.1.1:4000"}));
  // Digest: SHA-1 of the four IPv4 bytes.
  const uint8_t ip[4] = {10, 0, 0, 1};
  SHA1Hasher h;
  EXPECT_EQ(memcmp(list.entries()[1].digest, h.finish_with(ip, 4), 20), 0);

  EXPECT_TRUE(list.Contains(SockAddr::parse("10.0.0.9:1")));
  EXPECT_FALSE(list.Contains(SockAddr::parse("10.0.0.8:3000")));

  ServerList from_addrs;
  from_addrs.SetFromAddrs({SockAddr::parse("10.0.0.2:7"), SockAddr::parse("10.0.0.1:8")});
  EXPECT_EQ(texts_of(from_addrs), (std::vector<std::string>{"10.0.0.1:8", "10.0.0.2:7"}));

  SyncSerializer out;
  // The saved form is a bencoded list of six-byte strings, four address bytes then two port bytes,
  // in sorted order: 1 + 2 × 8 + 1 = 18 bytes.
  from_addrs.Save(out);
  EXPECT_EQ(std::string(out.data(), static_cast<size_t>(out.length())), std::string("l6:\x0a\x00\x00\x01\x00\x08"
                                                                                    "6:\x0a\x00\x00\x02\x00\x07"
                                                                                    "e",
                                                                                    18));
}

TEST(ServerList, PickFollowsTheRuleInBothModes) {
  ServerList list = servers({"10.0.0.1", "10.0.0.2:3001", "172.16.5.5", "192.168.1.1:4000"});
  ASSERT_EQ(list.entries().size(), 4u);
  for (int k = 0; k < 64; k++) {
    std::vector<uint8_t> key = {static_cast<uint8_t>(k), 0x5A, static_cast<uint8_t>(k * 7)};

    // Hashed: smallest SHA-1(key, IPv4, port), first four bytes.
    const ServerList::Entry* want = nullptr;
    // Hashed mode reference: hash the key, then the IPv4 address and the port big-endian, and keep
    // the entry with the smallest head; strict < keeps the earlier entry on a tie.
    uint32_t best = 0xFFFFFFFF;
    for (const ServerList::Entry& e : list.entries()) {
      std::vector<uint8_t> m = key;
      uint32_t ip = e.address.get_ip4();
      for (int s = 24; s >= 0; s -= 8) m.push_back(static_cast<uint8_t>(ip >> s));
      m.push_back(static_cast<uint8_t>(e.address.port >> 8));
      m.push_back(static_cast<uint8_t>(e.address.port));
      if (sha1_head(m) < best) {
        best = sha1_head(m);
        want = &e;
      }
    }
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(text_of(list.Pick(key.data(), key.size(), false)), text_of(want->address));

    // Closest: the digest nearest to SHA-1(key).
    uint32_t target = sha1_head(key);
    // Closest mode reference: absolute difference without wrap-around, so with target 0x20, heads
    // 0x10 and 0x30 are both 0x10 away and the earlier entry wins.
    const ServerList::Entry* near = nullptr;
    uint32_t distance = 0;
    for (const ServerList::Entry& e : list.entries()) {
      uint32_t v = be32(e.digest), d = v > target ? v - target : target - v;
      if (!near || d < distance) {
        near = &e;
        distance = d;
      }
    }
    EXPECT_EQ(text_of(list.Pick(key.data(), key.size(), true)), text_of(near->address));
  }

  // No key or no servers: the any address; one server: always that one.
  const uint8_t key[1] = {1};
  // A null key, a zero length or an empty list gives SockAddr::any(), while a one-entry list
  // answers with that entry.
  EXPECT_EQ(list.Pick(nullptr, 0, false), SockAddr::any());
  EXPECT_EQ(list.Pick(key, 0, true), SockAddr::any());
  EXPECT_EQ(ServerList().Pick(key, 1, false), SockAddr::any());
  ServerList one = servers({"10.0.0.7"});
  EXPECT_EQ(text_of(one.Pick(key, 1, false)), "10.0.0.7:3000");
}

TEST(ServerList, PairPickIsTheSameFromEitherSide) {
  // Five servers leave room for the pair's pick to differ from either side's own pick.
  ServerList list = servers({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"});
  int differ_from_a = 0;
  for (int i = 0; i < 40; i++) {
    uint8_t a[20], b[20], x[20];
    for (int j = 0; j < 20; j++) {
      a[j] = static_cast<uint8_t>(i * 31 + j);
      b[j] = static_cast<uint8_t>(i * 17 + 3 * j + 1);
      // XOR is symmetric, so the pair pick must match Pick on x whichever side comes first.
      x[j] = a[j] ^ b[j];
    }
    for (bool closest : {false, true}) {
      SockAddr ab = list.PickForPair(a, b, 20, closest);
      EXPECT_EQ(ab, list.PickForPair(b, a, 20, closest));
      EXPECT_EQ(ab, list.Pick(x, 20, closest));
      if (ab != list.Pick(a, 20, closest)) differ_from_a++;
    }
  }
  // At least one of the 80 picks differs from the pick for a alone.
  EXPECT_GT(differ_from_a, 0);  // the pair's key is not one side's key
  uint8_t a[20] = {1};
  // A missing side or a zero length gives SockAddr::any().
  EXPECT_EQ(list.PickForPair(a, nullptr, 20, false), SockAddr::any());
  EXPECT_EQ(list.PickForPair(nullptr, a, 20, false), SockAddr::any());
  EXPECT_EQ(list.PickForPair(a, a, 0, false), SockAddr::any());
}
