// The folder's own request messages: version texts as peers send them, the
// "peers" elements a peer may name (and those it may not), and the "peers"
// this device tells.
#include "sync/FolderMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/strfmt.h"
#include "sync/SyncPeer.h"
#include "tests/common/bencoded.h"
#include "tests/sync/folder_support.h"

using foldertest::Id;

TEST(FolderMessages, VersionTexts) {
  struct Case {
    std::string text;
    bool ok;
    uint32_t version;
  } cases[] = {
      {"2.3.7", true, 0x02030007},
      {"1.0.89", true, 0x01000059},
      {"1,4,26", true, 0x0104001A},
      {"255.255.65535", true, 0xFFFFFFFF},
      {"00000000000001.0.90", true, 0x0100005A},   // 19 characters
      {"000000000000001.0.90", true, 0x0100005A},  // 20
      {"0000000000000001.0.90", false, 0},         // 21
      {"256.0.0", false, 0},
      {"1.0.65536", false, 0},
      {"2.3", false, 0},
      {"2.3.7.1", false, 0},
      {"2..7", false, 0},
      {".3.7", false, 0},
      {"2.3.", false, 0},
      {"2.3.7 ", false, 0},
      {"-1.0.0", false, 0},
      {"", false, 0},
      {std::string("2.3\0.7", 6), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t v = 0;
    // ParsePeerVersion reads exactly the given length, so the embedded NUL case fails instead of
    // stopping at "2.3". The cases pin the layout: the first part goes in the top byte, the second
    // in the next byte and the third in the low 16 bits, so 2.3.7 gives 0x02030007. A first part
    // of 256 or a third of 65536 is refused. Texts of 20 characters pass and 21 fail, whatever
    // their leading zeros.
    EXPECT_EQ(ParsePeerVersion(c.text.data(), c.text.size(), &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.version);
    }
  }
  // A null text of length zero with no output pointer must return false rather than dereference
  // anything.
  EXPECT_FALSE(ParsePeerVersion(nullptr, 0, nullptr));
  // PeerVersionText reverses the packing, so the low 16 bits 0x000F print as 15 in decimal.
  EXPECT_EQ(PeerVersionText(0x0203000F), "2.3.15");
}

TEST(FolderMessages, PeersElementsThatPassAndThoseThatDoNot) {
  const PeerID own = Id(0x77);
  // A compact address is 4 address bytes and 2 port bytes; v6 below is 16 and 2, giving ::1 on the
  // same port.
  const std::string v4("\x7F\x00\x00\x02\x0B\xB8", 6);  // 127.0.0.2:3000
  const std::string v6(std::string(15, '\0') + "\x01\x0B\xB8", 18);
  // Keys are written "a" before "p", in the sorted order a bencoded dictionary needs to parse.
  auto element = [](const std::string& p, const std::string& a) {
    return "d1:a" + std::to_string(a.size()) + ":" + a + "1:p" + std::to_string(p.size()) + ":" + p + "e";
  };
  auto id = [](uint8_t b) { return std::string(20, static_cast<char>(b)); };
  // Each message is a dictionary whose "m" names "peers" and whose "peers" holds the list of
  // elements.
  auto message = [](const std::vector<std::string>& elements) {
    std::string s = "d1:m5:peers5:peersl";
    for (const std::string& e : elements) s += e;
    return s + "ee";
  };
  // Twelve good elements, more than a device puts in its own message.
  std::vector<std::string> twelve, twelve_passed;
  for (int i = 1; i <= 12; i++) {
    twelve.push_back(element(id(static_cast<uint8_t>(i)), v4));
    twelve_passed.push_back(string_fmt("%02x@127.0.0.2:3000", i).c_str());
  }
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> passed;  // "<first id byte>@<address>"
  } cases[] = {
      {"one IPv4 element", message({element(id(1), v4)}), {"01@127.0.0.2:3000"}},
      {"an IPv6 address", message({element(id(1), v6)}), {}},
      {"this device's own id", message({element(id(0x77), v4)}), {}},
      {"an id of 19 bytes", message({element(std::string(19, '\1'), v4)}), {}},
      {"an address of 5 bytes", message({element(id(1), v4.substr(0, 5))}), {}},
      {"an element that is no dictionary", message({"i3e", element(id(2), v4)}), {"02@127.0.0.2:3000"}},
      {"no list", "d1:m5:peers5:peers3:abce", {}},
      {"twelve elements: all are read", message(twelve), twelve_passed},
  };
  // Each passed peer is written as its first id byte in hex and its address, to compare with the
  // expected list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BencEntity m;
    ASSERT_TRUE(m.parse(c.message.data(), c.message.data() + c.message.size()));
    std::vector<std::string> passed;
    // An IPv6 element, this device's id, an id short of 20 bytes and a short address are all
    // dropped, but a bad element does not stop the ones after it.
    for (const NamedPeer& p : ReadPeersMessage(m, own))
      passed.push_back(string_fmt("%02x@%A", p.id.data()[0], p.address).c_str());
    EXPECT_EQ(passed, c.passed);
  }
}

// This device names peers reached outside the local network, among the
// first ten of its list.
TEST(FolderMessages, PeersThisDeviceTells) {
  std::vector<std::shared_ptr<SyncPeer>> peers;
  auto add = [&](uint8_t b, const char* address) {
    auto p = std::make_shared<SyncPeer>(Id(b), b);
    if (address) p->SetAddress(SockAddr::parse(address), kTransportTcp, true, 0, Vector<uint8_t>());
    peers.push_back(p);
  };
  add(1, "198.51.100.1:4000");
  add(2, "192.168.1.5:4000");  // local network
  add(3, nullptr);             // not reachable now
  add(4, "[2001:db8::1]:4000");
  for (uint8_t b = 5; b <= 10; b++) add(b, "198.51.100.9:1");
  add(11, "198.51.100.11:1");  // the eleventh is not examined
  // Only peers 1, 4 and 5 to 10 are expected: 2 has a local address, 3 has none, and 11 lies past
  // the first ten.
  BencEntity m = MakePeersMessage(peers);
  BencEntity* list = m.get_list("peers");
  ASSERT_NE(list, nullptr);
  std::vector<std::string> told;
  for (int64_t i = 0; i < list->list_size(); i++) {
    BencEntity* e = list->list_get_dict(i);
    size_t n = 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(e->get_bytes("p", &n));
    // Every told id must be 20 bytes long.
    ASSERT_EQ(n, 20u);
    const char* a = e->get_bytes("a", &n);
    SockAddr address;
    ASSERT_TRUE(address.from_compact(reinterpret_cast<const uint8_t*>(a), n));
    // The compact length shows the family: 6 bytes for IPv4, 18 for IPv6.
    told.push_back(string_fmt("%02x %d@%A", p[0], static_cast<int>(n), address).c_str());
  }
  std::vector<std::string> expect = {"01 6@198.51.100.1:4000", "04 18@[2001:db8::1]:4000"};
  for (int b = 5; b <= 10; b++) expect.push_back(string_fmt("%02x 6@198.51.100.9:1", b).c_str());
  EXPECT_EQ(told, expect);
}
