// Packet magic: recognising, parsing and building magic-prefixed packets, as
// one table of inputs with what each function must answer.
#include "crypto/SyncPacket.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/bencoding.h"

namespace {

// The magic is six bytes ending in a NUL, so the string is built with an explicit length; a plain
// literal would stop at the NUL and give five bytes.
const std::string kMagic("QSYNC\0", 6);

struct PacketCase {
  const char* what;
  std::string bytes;
  // The rows show 2 for any input shorter than six bytes whatever it holds, and 1 when the first
  // five bytes are "QSYNC"; "QSYNC!" also gives 1, so the sixth byte is not compared.
  int magic;     // CheckPacketMagic
  // Only a complete bencoded dictionary after the first six bytes parses; bytes left after the
  // dictionary's end are ignored.
  bool parses;   // ParsePacket
  // True only when "m" is the string "get_peers" or "peers"; an integer "m" or a longer string is
  // not a tracker message.
  bool tracker;  // IsTrackerMessage
};

}  // namespace

TEST(SyncPacket, Table) {
  const PacketCase cases[] = {
      {"empty", "", 2, false, false},
      {"one byte of the magic", "Q", 2, false, false},
      {"five bytes of the magic", "QSYNC", 2, false, false},
      {"five bytes that are not the magic", "XXXXX", 2, false, false},
      {"the magic alone", kMagic, 1, false, false},
      {"any sixth byte", "QSYNC!d1:mi1ee", 1, true, false},
      {"not the magic", std::string("QSYNX\0d1:m4:pinge", 17), 0, true, false},
      {"a list after the magic", kMagic + "l4:pinge", 1, false, false},
      {"not bencode", kMagic + "hello", 1, false, false},
      {"a truncated dictionary", kMagic + "d1:m4:ping", 1, false, false},
      {"a string after the magic", kMagic + "4:ping", 1, false, false},
      {"ping", kMagic + "d1:m4:pinge", 1, true, false},
      {"get_peers", kMagic + "d1:m9:get_peerse", 1, true, true},
      {"peers", kMagic + "d1:m5:peerse", 1, true, true},
      {"get_peers with bytes after it", kMagic + "d1:m9:get_peersexyz", 1, true, true},
      {"an integer m", kMagic + "d1:mi5ee", 1, true, false},
      {"a longer m", kMagic + "d1:m10:get_peersXe", 1, true, false},
  };
  for (const PacketCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CheckPacketMagic(c.bytes.data(), c.bytes.size()), c.magic);
    BencEntity out;
    // `out` starts as text so the check below shows that ParsePacket resets it on short input
    // instead of leaving the old value.
    out.init_text("previous");
    EXPECT_EQ(ParsePacket(c.bytes.data(), c.bytes.size(), &out), c.parses);
    // A packet too short to hold the magic is never parsed into `out`.
    if (c.bytes.size() < 6) {
      EXPECT_EQ(out.type(), BENC_NONE);
    }
    EXPECT_EQ(IsTrackerMessage(c.bytes.data(), c.bytes.size()), c.tracker);
  }
}

TEST(SyncPacket, BuildParsesBack) {
  BencodedDict dict;
  dict.set_string("m", "ping");
  dict.set_int("port", 3838);
  // The explicit length keeps the leading NUL and the 0xff byte, so the round trip also covers
  // binary strings.
  dict.set_string("share", "\x00\x01\xff", 3);
  Vector<uint8_t> packet = BuildPacket(dict);
  ASSERT_GT(packet.size(), 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.begin()), 6), kMagic);
  EXPECT_EQ(CheckPacketMagic(packet.begin(), size_t(packet.size())), 1);

  BencEntity back;
  ASSERT_TRUE(ParsePacket(packet.begin(), size_t(packet.size()), &back));
  size_t n = 0;
  char* a = dict.serialize(&n);
  size_t m = 0;
  char* b = back.serialize(&m);
  // Comparing the two serialized forms compares the whole dictionary at once: keys, order and
  // values.
  EXPECT_EQ(std::string(a, n), std::string(b, m));
  free(a);
  free(b);
  // "m" is "ping" here, so a built packet is not a tracker message.
  EXPECT_FALSE(IsTrackerMessage(packet.begin(), size_t(packet.size())));
}
