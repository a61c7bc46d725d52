// The metadata exchange of the peer wire's extension protocol against a
// scripted remote: a receiver fetching an info dictionary of several pieces,
// a "total_size" of 0, requests while this side itself still receives, the
// range of metadata piece numbers both ways, and the bitfield of the largest
// file the metadata parser accepts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/bencoding.h"
#include "net/network.h"
#include "tests/common/log_capture.h"
#include "tests/transfer/peer_wire_support.h"
#include "transfer/PeerWireBitfield.h"
#include "transfer/TorrentFile.h"

using namespace wiretest;

namespace {

constexpr uint64_t kPiece = 16384;
constexpr uint8_t kOurs = PeerWireConnection::kExtensionMetadata;  // what the remote sends to
constexpr uint8_t kTheirs = 7;                                     // what this side sends to

std::string RemoteExt(uint64_t metadata_size) {
  std::string d = "d1:md11:ut_metadatai7ee";
  if (metadata_size) d += "13:metadata_sizei" + std::to_string(metadata_size) + "e";
  return d + "e";
}

std::string MetaDict(int type, int64_t piece, int64_t total = -1) {
  std::string d = "d8:msg_typei" + std::to_string(type) + "e5:piecei" + std::to_string(piece) + "e";
  if (total >= 0) d += "10:total_sizei" + std::to_string(total) + "e";
  return d + "e";
}

// A metadata message this side sent, decoded.
struct Meta {
  int64_t type = -1;
  int64_t piece = -1;
  int64_t total = -1;
  std::string data;
};

class MetadataExchange : public PeerWireTest {
 protected:
  PeerWireConnection* Ready(TorrentFile* t, std::unique_ptr<PlainRemote>* remote, const std::string& ext,
                            const std::string& bits) {
    PeerWireConnection* c = ConnectPlain(t, remote);
    Answer(t, remote->get(), ext, bits);
    EXPECT_TRUE(Run([&] { return !Alive(c) || c->handshake_completed; }));
    EXPECT_TRUE(Alive(c));
    return c;
  }
  // Metadata messages the remote received since the last call.
  std::vector<Meta> Sent(Remote* remote) {
    std::vector<Meta> out;
    for (const WireMessage& m : remote->TakeAll()) {
      if (m.keep_alive || m.id != 20 || m.payload.empty() || static_cast<uint8_t>(m.payload[0]) != kTheirs) continue;
      BencEntity dict;
      const char* begin = m.payload.data() + 1;
      const char* end = dict.parse(begin, m.payload.data() + m.payload.size());
      EXPECT_TRUE(end && dict.is_dict());
      if (!end) continue;
      Meta meta;
      meta.type = dict.get_int64("msg_type", -1);
      meta.piece = dict.get_int64("piece", -1);
      meta.total = dict.get_int64("total_size", -1);
      meta.data.assign(end, m.payload.data() + m.payload.size());
      out.push_back(meta);
    }
    return out;
  }
  // The info dictionary as it travels: the stored metadata without its
  // outer "d4:info" and final "e".
  std::string Info() const {
    const auto* p = reinterpret_cast<const char*>(metadata_.buffer.begin());
    return std::string(p + 7, static_cast<size_t>(metadata_.buffer.size()) - 8);
  }
};

}  // namespace

TEST_F(MetadataExchange, AReceiverWithoutMetadataFetchesAnInfoDictionaryOfSeveralPieces) {
  // 2000 pieces: about 40 KB of hashes, three metadata pieces.
  LogCapture log;
  TorrentFile* t = Unbacked(2000, kPiece, false);
  const std::string info = Info();
  ASSERT_GT(info.size(), 2 * kPiece);
  std::unique_ptr<PlainRemote> remote;
  PeerWireConnection* c = Ready(t, &remote, RemoteExt(info.size()), Msg(14));
  EXPECT_TRUE(c->metadata_ok());
  std::vector<int64_t> asked;
  ASSERT_TRUE(Run([&] {
    for (const Meta& m : Sent(remote.get())) {
      EXPECT_EQ(m.type, 0);
      asked.push_back(m.piece);
      const size_t at = static_cast<size_t>(m.piece) * kPiece;
      remote->Send(Ext(kOurs, MetaDict(1, m.piece, static_cast<int64_t>(info.size())) + info.substr(at, kPiece)));
    }
    return t->HasFlag(TorrentFile::kHasMetadata);
  }));
  // Never more than two outstanding, each piece asked once.
  EXPECT_EQ(asked, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(t->piece_count(), 2000u);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(t->metadata().begin()), static_cast<size_t>(t->metadata().size())),
      std::string(reinterpret_cast<const char*>(metadata_.buffer.begin()),
                  static_cast<size_t>(metadata_.buffer.size())));
  // The connection now counts the remote's pieces against the real count.
  NetworkLock lock;
  EXPECT_FALSE(c->closing()) << log.Text();
  EXPECT_EQ(c->have_bits_count(), 2000u);
}

TEST_F(MetadataExchange, ATotalSizeOfZeroCancelsTheOutstandingRequests) {
  TorrentFile* t = Unbacked(2000, kPiece, false);
  const std::string info = Info();
  std::unique_ptr<PlainRemote> remote;
  PeerWireConnection* c = Ready(t, &remote, RemoteExt(info.size()), Msg(14));
  std::vector<Meta> asked;
  ASSERT_TRUE(Run([&] {
    for (const Meta& m : Sent(remote.get())) asked.push_back(m);
    return asked.size() == 2;
  }));
  EXPECT_EQ(c->metadata_requests().size(), 2u);
  EXPECT_EQ(asked[1].piece, 1);
  remote->Send(Ext(kOurs, MetaDict(1, asked[0].piece, 0)));
  ASSERT_TRUE(Run([&] { return !c->metadata_ok(); }));
  // Both went back to the transfer; without a confirmed size the
  // connection asks again one piece at a time.
  NetworkLock lock;
  EXPECT_FALSE(c->closing());
  EXPECT_LE(c->metadata_requests().size(), 1u);
  EXPECT_FALSE(t->IsMetadataRequested(1));
}

TEST_F(MetadataExchange, PieceNumbersOutsideTheMetadataAreRejectedOrEndTheConnection) {
  struct Case {
    const char* name;
    bool receiving;       // this side still waits for the metadata
    std::string message;  // the remote's metadata message
    const char* reason;   // null: the connection stays
    int64_t reject = -2;  // piece of the reject this side answers with (-2: no reject)
  };
  // Seeder side: metadata of 2000 pieces is three metadata pieces (0 to 2).
  const Case cases[] = {
      {"a request for piece 1", false, MetaDict(0, 1), nullptr},
      {"a request for piece -1", false, MetaDict(0, -1), nullptr, -1},
      {"a request for piece 3 of 3", false, MetaDict(0, 3), nullptr, 3},
      {"a request while this side itself receives", true, MetaDict(0, 0), nullptr, 0},
      {"data for piece -1", true, MetaDict(1, -1, 40000) + "xx", "Bad Packet"},
      {"data for piece 3 of 3", true, MetaDict(1, 3, 40000) + "xx", "Bad Packet"},
      {"a reject of piece -1", true, MetaDict(2, -1), "Bad Packet"},
      {"a reject of piece 3 of 3", true, MetaDict(2, 3), "Bad Packet"},
      {"a reject of piece 0", true, MetaDict(2, 0), nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture log;
    TorrentFile* t = Unbacked(2000, kPiece, !k.receiving);
    const std::string info = Info();
    std::unique_ptr<PlainRemote> remote;
    // The remote holds every piece, so the connection has a use; a receiver
    // learns the size (three pieces) from it.
    PeerWireConnection* c = Ready(t, &remote, RemoteExt(k.receiving ? 40000 : 0), Msg(14));
    Turns(2);
    Sent(remote.get());
    remote->Send(Ext(kOurs, k.message));
    if (k.reason) {
      EXPECT_TRUE(Run([&] { return remote->closed; }));
      EXPECT_EQ(log.Count(Reason(k.reason)), 1) << log.Text();
      continue;
    }
    std::vector<Meta> answers;
    if (k.reject != -2 || !k.receiving) {
      ASSERT_TRUE(Run([&] {
        for (const Meta& m : Sent(remote.get()))
          if (m.type != 0) answers.push_back(m);
        return !answers.empty();
      }));
      if (k.reject != -2) {
        EXPECT_EQ(answers[0].type, 2);
        EXPECT_EQ(answers[0].piece, k.reject);
      } else {
        EXPECT_EQ(answers[0].type, 1);
        EXPECT_EQ(answers[0].total, static_cast<int64_t>(info.size()));
        EXPECT_EQ(answers[0].data, info.substr(kPiece, kPiece));
      }
    } else {
      Turns(3);
    }
    NetworkLock lock;
    EXPECT_FALSE(c->closing());
    c->disconnect("case ends", false);
  }
}

TEST_F(MetadataExchange, TheBitfieldOfTheLargestFileTheParserAcceptsIsSentWhole) {
  const uint64_t count = TorrentFile::kMaxPieceCount - 1;
  TorrentFile* t = Unbacked(count, kPiece, true);
  ASSERT_EQ(t->piece_count(), count);
  const std::vector<uint64_t> held = {0, 9, count / 2, count - 1};
  {
    NetworkLock lock;
    for (uint64_t piece : held) t->MarkPieceHave(piece);
  }
  std::unique_ptr<PlainRemote> remote;
  Ready(t, &remote, RemoteExt(0), Msg(15));
  ASSERT_EQ(sent_bits_.id, 5);
  const std::string& wire = sent_bits_.payload;
  ASSERT_EQ(wire.size(), bitfield_bytes(count));
  std::vector<uint8_t> bits(wire.size());
  wire_bits_to_memory(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), bits.data());
  EXPECT_EQ(count_bits(bits.data(), count), held.size());
  for (uint64_t piece : held) EXPECT_TRUE(bits[piece / 8] & (1u << (piece % 8))) << piece;
  // The spare bit past the last piece stays clear.
  EXPECT_EQ(static_cast<uint8_t>(wire.back()) & 1, 0);
}
