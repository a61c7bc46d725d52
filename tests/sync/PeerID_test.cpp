// Device ids: reading them from hexadecimal or Base32 text, drawing new ones
// of the current generation, marking loaded ones current, and the short tag
// that log lines print.
#include "sync/PeerID.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/strfmt.h"

namespace {

PeerID counting_id() {
  uint8_t bytes[PeerID::kSize];
  for (size_t i = 0; i < PeerID::kSize; i++) bytes[i] = static_cast<uint8_t>(i + 1);
  return PeerID(bytes);
}

}  // namespace

TEST(PeerID, FromStringReadsHexOfEitherCaseAndElseBase32) {
  const PeerID expected = counting_id();
  const std::string hex = "0102030405060708090A0B0C0D0E0F1011121314";
  std::string lower = hex;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  const std::string base32 = expected.ToBase32().c_str();
  ASSERT_EQ(base32.size(), 32u);

  struct Row {
    std::string text;
    PeerID want;
  } rows[] = {
      {hex, expected},
      {lower, expected},
      {base32, expected},
      // People type Base32 with blanks and dashes.
      {base32.substr(0, 8) + " " + base32.substr(8, 8) + "-" + base32.substr(16), expected},
      // Too short for 20 bytes: the rest stays zero.
      {"AEBAGBA", PeerID()},
      {"not an id!", PeerID()},
      {"", PeerID()},
  };
  uint8_t short_bytes[PeerID::kSize] = {0x01, 0x02, 0x03, 0x04};
  rows[4].want = PeerID(short_bytes);

  for (const Row& r : rows) {
    PeerID id = counting_id();  // FromString replaces every byte
    id.FromString(r.text.c_str());
    EXPECT_EQ(id, r.want) << r.text;
  }
}

TEST(PeerID, ThirtyNineCharactersAreBase32) {
  // 39 Base32 characters carry 24 bytes; the id takes the first 20.
  const std::string text = counting_id().ToBase32().c_str() + std::string("AAAAAAA");
  PeerID id;
  id.FromString(text.c_str());
  EXPECT_EQ(id, counting_id());
  // 39 hexadecimal digits are not read as hexadecimal: as Base32 the "9"
  // is no letter of the alphabet, so nothing is read.
  id.FromString("0102030405060708090A0B0C0D0E0F101112131");
  EXPECT_TRUE(id.IsZero());
}

TEST(PeerID, GenerationAndMarking) {
  for (int i = 0; i < 50; i++) {
    PeerID a, b;
    a.Generate();
    b.Generate();
    EXPECT_EQ(a.data()[0], 16);
    EXPECT_TRUE(a.IsCurrentGeneration());
    EXPECT_NE(a, b);
  }
  PeerID old = counting_id();
  old.data()[0] = 3;
  EXPECT_FALSE(old.IsCurrentGeneration());
  old.data()[0] = 15;
  EXPECT_FALSE(old.IsCurrentGeneration());
  old.MarkCurrent();
  EXPECT_EQ(old.data()[0], 16);
  EXPECT_TRUE(old.IsCurrentGeneration());
  // The rest of a marked id is left as it was.
  EXPECT_EQ(old.data()[19], 20);
  old.data()[0] = 200;
  EXPECT_TRUE(old.IsCurrentGeneration());
}

TEST(PeerID, ShortTagAndTexts) {
  PeerID id = counting_id();
  id.data()[18] = 0x12;
  id.data()[19] = 0x34;
  EXPECT_EQ(id.GetShortId(), 0x1234);
  EXPECT_STREQ(string_fmt("SF[%04X]", id.GetShortId()).c_str(), "SF[1234]");
  EXPECT_STREQ(id.ToHex().c_str(), "0102030405060708090A0B0C0D0E0F1011121234");
  EXPECT_STREQ(id.ToHex().c_str(), string_fmt("%H", id.data()).c_str());
  id.data()[18] = 0xFF;
  id.data()[19] = 0x01;
  EXPECT_EQ(id.GetShortId(), 0xFF01);
}
