// What a transfer's peer wire connections tell the folder: a peer's
// bitfield is cut to this device's piece count before it travels to the sync
// thread.
#include "sync/FolderTransferLinks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

const uint8_t kHash[20] = {0x51};

}  // namespace

TEST(SyncUpdatePeerFileInfoThreadMessage, BitfieldIsCutToThisDevicesPieceCount) {
  struct Case {
    int64_t pieces;
    size_t given;   // bytes the peer sent
    int64_t words;  // words kept (0: no bitfield)
    size_t copied;  // leading bytes taken from the peer
  } cases[] = {
      {40, 8, 2, 8},                  // exactly ceil(40 / 32) words
      {40, 3, 2, 3},                  // short: the rest reads as zero
      {40, 100, 2, 8},                // long: the excess is ignored
      {1, 4, 1, 4},    {0, 8, 0, 0},  // no pieces
      {64, 0, 0, 0},                  // no bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pieces << " pieces, " << c.given << " bytes");
    // Exactly the given size on the heap, so reading past it is caught.
    std::vector<uint8_t> sent(c.given);
    for (size_t i = 0; i < c.given; i++) sent[i] = static_cast<uint8_t>(0xA0 + i);
    SyncUpdatePeerFileInfoThreadMessage m({}, {}, kHash, 7, c.pieces, c.given ? sent.data() : nullptr, c.given);
    EXPECT_EQ(m.peer_have_count(), 7);
    EXPECT_EQ(m.piece_count(), c.pieces);
    ASSERT_EQ(m.bitfield_words(), c.words);
    if (!c.words) {
      EXPECT_EQ(m.bitfield(), nullptr);
      continue;
    }
    const uint8_t* kept = reinterpret_cast<const uint8_t*>(m.bitfield());
    for (size_t i = 0; i < static_cast<size_t>(c.words) * 4; i++)
      EXPECT_EQ(kept[i], i < c.copied ? sent[i] : 0) << "byte " << i;
  }
}
