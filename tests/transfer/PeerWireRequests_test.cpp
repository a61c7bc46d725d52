// Block requests and uploads of a peer wire connection against a scripted
// remote: the checks on the remote's requests, its queue limit and cancels,
// the bytes read ahead for uploads,
// rejects of requests never sent, request time-outs on an injected clock,
// the pipeline that stays shut after an empty pick until the next tick, the
// in-flight limit that follows what arrives and what waits for the disk, the
// hold on new requests while 4 MiB of blocks wait for the disk, and
// the transform of blocks for a device that holds only the encrypted form
// of the folder, and the payload reported to the folder that listens.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/EncryptHandler.h"
#include "crypto/FolderEncryptionKey.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "crypto/aes.h"
#include "foundation/Clock.h"
#include "foundation/hashes.h"
#include "net/network.h"
#include "tests/common/log_capture.h"
#include "tests/transfer/peer_wire_support.h"

using namespace wiretest;

namespace {

constexpr uint64_t kMiB = 1048576;
const char kRemoteExt[] = "d1:md11:upload_onlyi9e11:ut_metadatai7ee4:reqqi1024ee";

// Passes bytes through and reports a key type, as the handshake of a
// connection between a key holder and a device that holds only the
// encrypted form (type 4) or two key holders (type 1) would.
class KeyTypeHandler : public EncryptHandler {
 public:
  explicit KeyTypeHandler(uint32_t type) : EncryptHandler(std::make_shared<FolderEncryptionKey>()), type_(type) {}
  uint32_t GetKeyType() const override { return type_; }
  const char* GetName() const override { return "SRP"; }
  void Encrypt(const uint8_t* bytes, size_t length, EncryptSocket* socket, bool hand_over) override {
    if (!bytes || !length) {
      if (hand_over) delete[] bytes;
      return;
    }
    if (hand_over)
      socket->write_raw_buffer(const_cast<uint8_t*>(bytes), length);
    else
      socket->write_raw(bytes, length);
  }
  const uint8_t* Decrypt(const uint8_t* bytes, size_t*, EncryptSocket*) override { return bytes; }
  bool Handshake(EncryptSocket*) override { return true; }
  bool IsEstablished() const override { return true; }

 private:
  uint32_t type_;
};

class Requests : public PeerWireTest {
 protected:
  // A connection in its message loop; the remote's extension handshake and
  // bitfield as given.
  PeerWireConnection* Ready(TorrentFile* t, std::unique_ptr<PlainRemote>* remote, const std::string& bits,
                            std::unique_ptr<EncryptHandler> handler = nullptr) {
    PeerWireConnection* c = ConnectPlain(t, remote, nullptr, std::move(handler));
    Answer(t, remote->get(), kRemoteExt, bits);
    EXPECT_TRUE(Run([&] { return c->handshake_completed; }));
    return c;
  }
  // Messages of an id the remote has received so far (keep-alives aside).
  std::vector<WireMessage> Got(Remote* remote, uint8_t id) {
    for (const WireMessage& m : remote->TakeAll())
      if (!m.keep_alive) got_.push_back(m);
    std::vector<WireMessage> out;
    for (const WireMessage& m : got_)
      if (m.id == id) out.push_back(m);
    return out;
  }
  void Tick(PeerWireConnection* c) {
    NetworkLock lock;
    c->tick();
  }
  // The remote answers the next `count` requests in the order they came,
  // with the blocks of `content` in pieces of `piece` bytes.
  void AnswerBlocks(Remote* remote, const std::string& content, uint64_t piece, size_t count) {
    const std::vector<WireMessage> asked = Got(remote, 6);
    std::string bytes;
    for (size_t i = answered_; i < answered_ + count; i++) {
      const WireMessage& m = asked[i];
      bytes += Msg(7, U32(m.U(0)) + U32(m.U(4)) + content.substr(m.U(0) * piece + m.U(4), m.U(8)));
    }
    answered_ += count;
    remote->Send(bytes);
  }
  std::vector<WireMessage> got_;
  size_t answered_ = 0;
};

// The keystream a key holder applies to a block for a device that holds
// only the encrypted form, written out from its definition.
void Transform(const FolderKey& key, const uint8_t* piece_hash, uint64_t piece_offset, uint64_t offset,
               std::string* data) {
  Vector<uint8_t> content = key.GetSecret()->GetContentKey();
  uint8_t le[8];
  for (int i = 0; i < 8; i++) le[i] = static_cast<uint8_t>(piece_offset >> (8 * i));
  SHA1Hasher h;
  h.update(content.begin(), 16);
  h.update(piece_hash, 20);
  h.update(le, 8);
  uint8_t iv[16];
  memcpy(iv, h.finish(), 16);
  ASSERT_TRUE(AesCtrXor(reinterpret_cast<uint8_t*>(data->data()), data->size(), content.begin(), offset, iv));
}

}  // namespace

TEST_F(Requests, TheRemotesRequestsAreCheckedBeforeTheyAreServed) {
  // Pieces of 1 MiB; the last one 100 KiB.
  const std::string content = Bytes(2 * kMiB + 102400, 11);
  TorrentFile* seed = Seeding(content, kMiB);
  TorrentFile* half = Downloading(content, kMiB);
  {
    NetworkLock lock;
    half->MarkPieceHave(0);
  }
  struct Case {
    const char* name;
    TorrentFile* t;
    uint64_t piece, begin, length;
    bool served;
  };
  const Case cases[] = {
      {"a request for 0 bytes", seed, 0, 0, 0, false},
      {"a request one byte over 1 MiB", seed, 0, 0, kMiB + 1, false},
      {"a request past the end of the last piece", seed, 2, 102400 - 10, 11, false},
      {"a request beginning after the piece", seed, 2, 102400, 1, false},
      {"a request for a piece beyond the file", seed, 3, 0, 16, false},
      {"a request for a piece not held", half, 1, 0, 16384, false},
      {"exactly 1 MiB within the piece", seed, 1, 0, kMiB, true},
      {"the last bytes of the last piece", seed, 2, 102400 - 10, 10, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture log;
    got_.clear();
    std::unique_ptr<PlainRemote> remote;
    PeerWireConnection* c = Ready(k.t, &remote, Msg(15));
    remote->Send(Triple(6, k.piece, k.begin, k.length));
    if (!k.served) {
      EXPECT_TRUE(Run([&] { return remote->closed; }));
      EXPECT_EQ(log.Count(Reason("Bad Packet")), 1);
      continue;
    }
    std::vector<WireMessage> pieces;
    ASSERT_TRUE(Run([&] { return !(pieces = Got(remote.get(), 7)).empty(); }));
    EXPECT_EQ(pieces[0].U(0), k.piece);
    EXPECT_EQ(pieces[0].U(4), k.begin);
    EXPECT_EQ(pieces[0].payload.substr(8), content.substr(k.piece * kMiB + k.begin, k.length));
    NetworkLock lock;
    c->disconnect("case ends", false);
  }
}

TEST_F(Requests, AtTheQueueLimitARequestIsRejectedAndACancelOfAQueuedOneIsAnswered) {
  TorrentFile* seed = Seeding(Bytes(4 * 65536, 12), 65536);
  std::unique_ptr<PlainRemote> remote;
  PeerWireConnection* c = Ready(seed, &remote, Msg(15));
  // No read completes, so every request stays queued.
  collect_disk_ = false;
  std::string burst;
  for (int i = 0; i < 1025; i++) burst += Triple(6, i % 4, (i / 4) * 16, 16);
  remote->Send(burst);
  std::vector<WireMessage> rejects;
  ASSERT_TRUE(Run([&] { return !(rejects = Got(remote.get(), 16)).empty(); }));
  // The last request (1024: piece 0, begin 4096) is the one refused.
  EXPECT_EQ(rejects[0].payload, U32(0) + U32(4096) + U32(16));
  EXPECT_EQ(c->queued_uploads(), 1024u);
  EXPECT_EQ(c->refused_requests(), 1u);
  // A cancel of a request still queued takes it out and is answered with
  // a reject all the same; one for a block never asked is ignored.
  remote->Send(Triple(8, 3, 4080, 16) + Triple(8, 3, 999, 16));
  ASSERT_TRUE(Run([&] { return Got(remote.get(), 16).size() == 2; }));
  EXPECT_EQ(Got(remote.get(), 16)[1].payload, U32(3) + U32(4080) + U32(16));
  EXPECT_EQ(c->queued_uploads(), 1023u);
  Turns(5);
  EXPECT_EQ(Got(remote.get(), 16).size(), 2u);
  EXPECT_FALSE(c->closing());
}

TEST_F(Requests, ReadsForUploadsStayWithinTheBudgetCountingThoseUnderWay) {
  // 4 MiB in pieces of 1 MiB, asked for in 64 blocks of 64 KiB at once.
  const std::string content = Bytes(4 * kMiB, 15);
  TorrentFile* seed = Seeding(content, kMiB);
  std::unique_ptr<PlainRemote> remote;
  PeerWireConnection* c = Ready(seed, &remote, Msg(15));
  collect_disk_ = false;  // reads complete, but nothing collects them yet
  std::string burst;
  for (uint64_t i = 0; i < 64; i++) burst += Triple(6, i / 16, (i % 16) * 65536, 65536);
  remote->Send(burst);
  ASSERT_TRUE(Run([&] { return c->queued_uploads() == 64; }));
  Turns(5);
  // No rate measured yet: 1 MiB is read at a time, however many requests
  // arrive meanwhile.
  EXPECT_EQ(seed->storage().pending_jobs(), 16);
  // As blocks go out, the rest follows, in order.
  collect_disk_ = true;
  std::vector<WireMessage> pieces;
  ASSERT_TRUE(Run([&] { return (pieces = Got(remote.get(), 7)).size() == 64; }));
  for (uint64_t i = 0; i < 64; i++) {
    ASSERT_EQ(pieces[i].U(0) * kMiB + pieces[i].U(4), i * 65536);
    ASSERT_EQ(pieces[i].payload.substr(8), content.substr(i * 65536, 65536));
  }
  EXPECT_EQ(c->queued_uploads(), 0u);
}

TEST_F(Requests, TheOldestRequestIsCancelledOnlyAfterItsGraceTheNextAtItsDeadline) {
  FakeClock clock;
  tick_transfers_ = false;
  // One piece of two blocks; the remote has it and never answers.
  TorrentFile* t = Downloading(Bytes(65536, 13), 65536);
  std::unique_ptr<PlainRemote> remote;
  PeerWireConnection* c = Ready(t, &remote, Msg(5, "\x80"));
  ASSERT_TRUE(Run([&] { return Got(remote.get(), 6).size() == 2; }));
  ASSERT_EQ(c->outstanding_requests.size(), 2u);
  // Nothing measured yet: each request may take 60 s.
  const int64_t deadline = c->outstanding_requests[0].deadline;
  EXPECT_EQ(deadline, seconds_clock() + 60);
  struct Step {
    int64_t at;  // seconds after the requests
    size_t cancels;
  };
  const Step steps[] = {{60, 0}, {61, 1}, {120, 1}, {121, 2}};
  int64_t now = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    clock.advance_seconds(s.at - now);
    now = s.at;
    Tick(c);
    Turns(3);
    std::vector<WireMessage> cancels = Got(remote.get(), 8);
    ASSERT_EQ(cancels.size(), s.cancels);
    // The second request goes first; the oldest waits out its grace.
    if (s.cancels >= 1) {
      EXPECT_EQ(cancels[0].U(4), 32768u);
    }
    if (s.cancels == 2) {
      EXPECT_EQ(cancels[1].U(4), 0u);
    }
  }
  EXPECT_EQ(c->outstanding_requests.size(), 0u);
  EXPECT_EQ(c->given_up_requests.size(), 2u);
  // A reject for a given-up request is fine; one more for it is not.
  LogCapture log;
  remote->Send(Triple(16, 0, 0, 32768));
  Turns(5);
  EXPECT_EQ(c->given_up_requests.size(), 1u);
  remote->Send(Triple(16, 0, 0, 32768));
  EXPECT_TRUE(Run([&] { return remote->closed; }));
  EXPECT_EQ(log.Count(Reason("Bad Packet")), 1);
}

TEST_F(Requests, AfterAnEmptyPickNoRequestGoesOutUntilTheNextTick) {
  tick_transfers_ = false;
  LogCapture log;
  TorrentFile* t = Downloading(Bytes(65536, 14), 65536);
  std::unique_ptr<PlainRemote> remote;
  PeerWireConnection* c = Ready(t, &remote, Msg(5, "\x80"));
  ASSERT_TRUE(Run([&] { return Got(remote.get(), 6).size() == 2; }));
  // Both blocks are out: the next refill finds nothing and shuts the pipe.
  remote->Send(U32(0));
  ASSERT_TRUE(Run([&] { return c->max_in_flight() == 0; }));
  EXPECT_GE(log.Count("did not pick any blocks. blocking peer temporarily"), 1);
  // The remote gives the second block back and keeps talking: nothing new
  // is asked for.
  remote->Send(Triple(16, 0, 32768, 32768) + U32(0) + Msg(4, U32(0)));
  Turns(10);
  EXPECT_EQ(Got(remote.get(), 6).size(), 2u);
  Tick(c);
  EXPECT_GE(c->max_in_flight(), kMiB);
  remote->Send(U32(0));
  ASSERT_TRUE(Run([&] { return Got(remote.get(), 6).size() == 3; }));
  EXPECT_EQ(Got(remote.get(), 6)[2].U(4), 32768u);
}

TEST_F(Requests, TheInFlightLimitFollowsTheBlocksThatArriveWithinItsCapAndUnwrittenBlocksCountAgainstIt) {
  tick_transfers_ = false;
  // Frozen: the current second's rate counts over its 100 ms floor.
  FakeClock clock;
  MemoryPool& pool = SyncMemoryPool::Instance().GetRecvPool();
  const uint64_t pool_limit = pool.Limit();
  pool.SetLimit(16 * kMiB);
  ASSERT_EQ(PeerWireConnection::in_flight_cap(), 4 * kMiB);
  constexpr uint64_t kPiece = kMiB;
  const std::string content = Bytes(6 * kPiece, 21);
  TorrentFile* t = Downloading(content, kPiece);
  std::unique_ptr<PlainRemote> remote;
  PeerWireConnection* c = Ready(t, &remote, Msg(14));
  auto answer = [&](size_t count) { AnswerBlocks(remote.get(), content, kPiece, count); };
  struct Step {
    const char* what;
    size_t answers;   // blocks the remote sends
    uint64_t limit;   // the in-flight limit after them
    size_t requests;  // requests sent in all by then
  };
  const Step steps[] = {
      {"before any block: 1 MiB", 0, kMiB, 32},
      {"64 KiB within the second: four times 640 KiB/s", 2, 2560 * 1024, 2 + 80},
      {"320 KiB: 12.5 MiB, held to the cap", 8, 4 * kMiB, 10 + 128},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    answer(s.answers);
    ASSERT_TRUE(Run([&] { return Got(remote.get(), 6).size() >= s.requests; }));
    Turns(5);
    EXPECT_EQ(Got(remote.get(), 6).size(), s.requests);
    EXPECT_EQ(c->max_in_flight(), s.limit);
  }
  // Blocks that wait for the disk fill the limit: what arrives asks for
  // nothing new until they are written.
  void* unwritten;
  {
    NetworkLock lock;
    unwritten = pool.Alloc(4 * kMiB);
  }
  ASSERT_NE(unwritten, nullptr);
  answer(8);
  Turns(10);
  EXPECT_EQ(Got(remote.get(), 6).size(), 138u);
  {
    NetworkLock lock;
    pool.Free(unwritten);
  }
  ASSERT_TRUE(Run([&] { return Got(remote.get(), 6).size() == 146; }));
  pool.SetLimit(pool_limit);
}

TEST_F(Requests, FourMiBOfBlocksWaitingForTheDiskHoldNewRequestsWhateverTheInFlightLimit) {
  tick_transfers_ = false;
  FakeClock clock;
  MemoryPool& pool = SyncMemoryPool::Instance().GetRecvPool();
  const uint64_t pool_limit = pool.Limit();
  pool.SetLimit(64 * kMiB);
  ASSERT_EQ(PeerWireConnection::in_flight_cap(), 16 * kMiB);
  const std::string content = Bytes(24 * kMiB, 22);
  TorrentFile* t = Downloading(content, kMiB);
  std::unique_ptr<PlainRemote> remote;
  PeerWireConnection* c = Ready(t, &remote, Msg(14));
  auto answer = [&](size_t count) { AnswerBlocks(remote.get(), content, kMiB, count); };
  ASSERT_TRUE(Run([&] { return Got(remote.get(), 6).size() >= 32; }));
  // 256 KiB within the second: a limit of 10 MiB, all of it asked for.
  answer(8);
  ASSERT_TRUE(Run([&] { return Got(remote.get(), 6).size() >= 8 + 320; }));
  void* unwritten;
  {
    NetworkLock lock;
    unwritten = pool.Alloc(4 * kMiB);
  }
  ASSERT_NE(unwritten, nullptr);
  // 2 MiB more: the limit reaches its 16 MiB cap and 8 MiB are still out,
  // so it has room; the 4 MiB waiting for the disk hold the requests.
  answer(64);
  Turns(10);
  EXPECT_EQ(c->max_in_flight(), 16 * kMiB);
  EXPECT_EQ(Got(remote.get(), 6).size(), 8u + 320);
  {
    NetworkLock lock;
    pool.Free(unwritten);
  }
  // Once written, the limit is filled: 512 blocks out.
  ASSERT_TRUE(Run([&] { return Got(remote.get(), 6).size() >= 72 + 512; }));
  Turns(5);
  EXPECT_EQ(Got(remote.get(), 6).size(), 72u + 512);
  pool.SetLimit(pool_limit);
}

TEST_F(Requests, TheFolderHearsThePayloadItsTransfersMove) {
  // What the folder's upload and download speeds are made of: the blocks'
  // bytes, not the messages around them, both ways.
  struct Counting : TrafficStatListener {
    uint64_t sent = 0, received = 0;
    void OnBytesSent(uint32_t n) override { sent += n; }
    void OnBytesReceived(uint32_t n) override { received += n; }
  };
  constexpr uint64_t kPiece = 65536;
  const std::string content = Bytes(3 * kPiece, 23);
  TorrentFile* seed = Seeding(content, kPiece);
  TorrentFile* downloading = Downloading(content, kPiece);
  Counting heard;
  {
    NetworkLock lock;
    seed->folder_listener = downloading->folder_listener = &heard;
  }

  std::unique_ptr<PlainRemote> taker;
  PeerWireConnection* up = Ready(seed, &taker, Msg(15));
  taker->Send(Triple(6, 0, 0, 16384) + Triple(6, 2, 100, 10));
  ASSERT_TRUE(Run([&] { return Got(taker.get(), 7).size() == 2; }));
  EXPECT_EQ(heard.sent, 16384u + 10u);
  EXPECT_EQ(heard.received, 0u);
  {
    NetworkLock lock;
    up->disconnect("case ends", false);
  }

  got_.clear();
  std::unique_ptr<PlainRemote> giver;
  Ready(downloading, &giver, Msg(14));
  std::vector<WireMessage> asked;
  ASSERT_TRUE(Run([&] { return (asked = Got(giver.get(), 6)).size() >= 2; }));
  uint64_t given = 0;
  for (size_t i = 0; i < 2; i++) {
    const WireMessage& m = asked[i];
    giver->Send(Msg(7, U32(m.U(0)) + U32(m.U(4)) + content.substr(m.U(0) * kPiece + m.U(4), m.U(8))));
    given += m.U(8);
  }
  ASSERT_TRUE(Run([&] { return heard.received == given; })) << heard.received << " of " << given;
  EXPECT_EQ(heard.sent, 16384u + 10u);
  NetworkLock lock;
  seed->folder_listener = downloading->folder_listener = nullptr;
}

TEST_F(Requests, ADeviceHoldingOnlyTheEncryptedFormGetsCiphertextTheKeyHolderPlainData) {
  std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str());
  ASSERT_TRUE(key && key->CanEncrypt());
  constexpr uint64_t kPiece = 65536;
  struct Case {
    const char* name;
    bool serving;       // this side serves (else it downloads)
    uint32_t key_type;  // what the connection's handshake agreed
  };
  const Case cases[] = {
      {"serving a device that holds only the encrypted form", true, 4},
      {"serving another key holder", true, 1},
      {"downloading from a device that holds only the encrypted form", false, 4},
      {"downloading from another key holder", false, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    got_.clear();
    // Each case its own file: transfers are listed by info hash.
    const std::string content = Bytes(2 * kPiece + 1000, static_cast<uint32_t>(15 + (&k - cases)));
    TorrentFile* t = k.serving ? Seeding(content, kPiece, key) : Downloading(content, kPiece, key);
    const std::vector<uint8_t> hashes = metadata_.hashes;
    auto wire_form = [&](uint64_t piece, uint64_t begin, std::string block) {
      if (k.key_type == 4) Transform(*key, &hashes[piece * 20], piece * kPiece, piece * kPiece + begin, &block);
      return block;
    };
    std::unique_ptr<PlainRemote> remote;
    PeerWireConnection* c =
        Ready(t, &remote, k.serving ? Msg(15) : Msg(14), std::make_unique<KeyTypeHandler>(k.key_type));
    if (k.serving) {
      remote->Send(Triple(6, 1, 16384, 32768));
      std::vector<WireMessage> pieces;
      ASSERT_TRUE(Run([&] { return !(pieces = Got(remote.get(), 7)).empty(); }));
      const std::string plain = content.substr(kPiece + 16384, 32768);
      EXPECT_EQ(pieces[0].payload.substr(8), wire_form(1, 16384, plain));
      if (k.key_type == 4) {
        EXPECT_NE(pieces[0].payload.substr(8), plain);
      }
    } else {
      // Every request is answered in the remote's form; the file is whole
      // once each piece passed its hash.
      ASSERT_TRUE(Run([&] {
        for (const WireMessage& m : Got(remote.get(), 6)) {
          std::string block = content.substr(m.U(0) * kPiece + m.U(4), m.U(8));
          remote->Send(Msg(7, U32(m.U(0)) + U32(m.U(4)) + wire_form(m.U(0), m.U(4), block)));
        }
        got_.clear();
        return t->held_count() == t->piece_count();
      }));
      EXPECT_EQ(t->hash_failures(), 0u);
    }
    NetworkLock lock;
    if (!c->closing()) c->disconnect("case ends", false);
  }
}
