// Bit order of piece bitfields: the wire counts from the most significant
// bit, memory from the least. Checked both ways against one bitfield
// written out by hand for 18 pieces, of which 0, 2, 9, 15 and 17 are held.
#include "transfer/PeerWireBitfield.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Pieces 0 and 2 in byte 0, 9 and 15 in byte 1, 17 in byte 2.
const std::vector<uint8_t> kWire = {0xA0, 0x41, 0x40};    // 1010 0000, 0100 0001, 0100 0000
const std::vector<uint8_t> kMemory = {0x05, 0x82, 0x02};  // 0000 0101, 1000 0010, 0000 0010

}  // namespace

TEST(PeerWireBitfield, WireAndMemoryOrderConvertBothWays) {
  std::vector<uint8_t> out(3);
  wire_bits_to_memory(kWire.data(), kWire.size(), out.data());
  EXPECT_EQ(out, kMemory);
  memory_bits_to_wire(kMemory.data(), kMemory.size(), out.data());
  EXPECT_EQ(out, kWire);
  // In place, as the connection converts a received payload.
  std::vector<uint8_t> in_place = kWire;
  wire_bits_to_memory(in_place.data(), in_place.size(), in_place.data());
  EXPECT_EQ(in_place, kMemory);
}

TEST(PeerWireBitfield, CountsAndComparesOnlyTheBitsOfThePieces) {
  std::vector<uint8_t> bits = kMemory;
  bits[2] |= 0xF0;  // spare bits beyond piece 17
  EXPECT_EQ(count_bits(bits.data(), 18), 5u);
  EXPECT_EQ(count_bits(bits.data(), 24), 9u);
  clear_spare_bits(bits.data(), 18);
  EXPECT_EQ(bits, kMemory);

  std::vector<uint8_t> all = {0xFF, 0xFF, 0x03};
  EXPECT_TRUE(has_bit_missing_in(all.data(), 18, kMemory.data(), kMemory.size()));
  EXPECT_FALSE(has_bit_missing_in(kMemory.data(), 18, all.data(), all.size()));
  // Bytes the other side lacks count as clear.
  EXPECT_TRUE(has_bit_missing_in(kMemory.data(), 18, all.data(), 2));
  EXPECT_FALSE(has_bit_missing_in(kMemory.data(), 16, all.data(), 2));
}
