// The life of a transfer object: the states a transfer without metadata
// passes before and after its metadata arrives, the first error that
// sticks, the inactivity unload at its boundary, removal while disk jobs and
// a socket still refer to it (one deferred deletion, after the last of
// them), incoming peers that wait out a recheck, and outgoing connections
// (the data mode they ask of the accepting side).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "crypto/SyncEncryptHandler.h"
#include "foundation/Clock.h"
#include "net/network.h"
#include "runtime/CoreLock.h"
#include "tests/common/log_capture.h"
#include "tests/net/net_support.h"
#include "tests/transfer/torrent_support.h"
#include "transfer/TorrentSession.h"

namespace {

constexpr uint64_t kPiece = 32768;

// Distinct stand-ins for the folder's peer records: the transfer only
// compares them.
std::shared_ptr<WirePeer> Record(int* tag) {
  return std::shared_ptr<WirePeer>(std::shared_ptr<int>(), reinterpret_cast<WirePeer*>(tag));
}

class Life : public TorrentTest {
 protected:
  ScriptedPeer* Peer(TorrentFile* t, uint8_t id) {
    peers_.push_back(
        std::make_unique<ScriptedPeer>(t, reinterpret_cast<const uint8_t*>(content_.data()), content_.size(), id));
    return peers_.back().get();
  }
  TorrentFile* Downloading() {
    TorrentFile* t = Make(MakeEntry(content_, kPiece));
    Start(t);
    EXPECT_TRUE(RunUntil([&] { return t->state() == TorrentFile::kDownload; }));
    return t;
  }
  std::string content_ = Bytes(4 * kPiece + 100, 7);
};

TEST_F(Life, WithoutMetadataATransferSeedsUntilTheMetadataIsCompleteThenRechecks) {
  LogCapture log;
  FakeEntry entry = MakeEntry(content_, kPiece);
  TorrentFile* t = Make(entry, /*with_metadata=*/false);
  EXPECT_EQ(t->state(), TorrentFile::kLoaded);
  Start(t);
  EXPECT_EQ(t->state(), TorrentFile::kSeed);
  EXPECT_TRUE(t->HasFlag(TorrentFile::kNeedsMetadata));
  EXPECT_FALSE(t->HasFlag(TorrentFile::kHasMetadata));

  ScriptedPeer* source = Peer(t, 0xC3);
  source->supports_metadata = true;
  {
    NetworkLock lock;
    source->Attach();
    t->PickMetadataPeer(false);
    EXPECT_TRUE(source->metadata_source);
    const uint64_t size = static_cast<uint64_t>(metadata_.buffer.size()) - 8;
    ASSERT_TRUE(t->SetMetadataSize(size));
    uint64_t wanted[8];
    ASSERT_EQ(t->GetMetadataRequests(wanted, 8), 1);
    t->ReceiveMetadataPiece(0, metadata_.buffer.begin() + 7, static_cast<size_t>(size));
    t->Tick(false);
  }
  for (const char* step : {"\"INVALID\" to \"LOADED\"", "\"LOADED\" to \"REC_METADATA\"",
                           "\"REC_METADATA\" to \"SEED\"", "\"SEED\" to \"LOADED\"", "\"LOADED\" to \"RECHECK\""})
    EXPECT_EQ(log.Count(std::string("change state from ") + step), 1) << step;
  EXPECT_EQ(t->state(), TorrentFile::kRecheck);
  EXPECT_TRUE(t->HasFlag(TorrentFile::kHasMetadata));
  EXPECT_FALSE(t->HasFlag(TorrentFile::kNeedsMetadata));
  EXPECT_EQ(source->metadata_known, 1);
  EXPECT_EQ(log.Count("finished receiving metadata"), 1);

  // The sync thread stored the metadata under the entry's file hash.
  SyncBarrier();
  auto stored = controller_->stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].first, std::string(reinterpret_cast<const char*>(entry.file_hash), 20));
  EXPECT_EQ(stored[0].second, std::string(reinterpret_cast<const char*>(metadata_.buffer.begin()),
                                          static_cast<size_t>(metadata_.buffer.size())));
  // And the set-up goes on to the download.
  EXPECT_TRUE(RunUntil([&] { return t->state() == TorrentFile::kDownload; }));
}

TEST_F(Life, TheFirstErrorStaysAndOnlyItDisconnectsThePeers) {
  TorrentFile* t = Downloading();
  ScriptedPeer* first = Peer(t, 0xA1);
  NetworkLock lock;
  first->Attach();
  t->SetError(28, "WriteToDisk");
  EXPECT_EQ(t->error_code(), 28);
  EXPECT_EQ(std::string(t->error_text().c_str()), "WriteToDisk: No space left on device");
  EXPECT_EQ(first->disconnects, 1);
  EXPECT_TRUE(t->peers().empty());

  ScriptedPeer* second = Peer(t, 0xB2);
  second->Attach();
  t->SetError(5, "Hash");
  EXPECT_EQ(t->error_code(), 28);
  EXPECT_EQ(std::string(t->error_text().c_str()), "WriteToDisk: No space left on device");
  EXPECT_EQ(second->disconnects, 0);
  EXPECT_EQ(t->peers().size(), 1u);
  second->disconnect(nullptr);
}

TEST_F(Life, AnIdleTransferIsUnloadedAfter301SecondsEvenWithPeers) {
  FakeClock clock;
  TorrentFile* t = Downloading();
  ScriptedPeer* peer = Peer(t, 0xA1);
  NetworkLock lock;
  peer->Attach();
  clock.advance_seconds(300);
  EXPECT_FALSE(t->ShouldUnload());
  clock.advance_seconds(1);
  EXPECT_TRUE(t->ShouldUnload());
  peer->disconnect(nullptr);
}

TEST_F(Life, RemovalPostsOneDeletionAfterTheLastDiskJobAndTheLastSocket) {
  LogCapture log;
  TorrentFile* t = Downloading();
  ScriptedPeer* peer = Peer(t, 0xA1);
  {
    NetworkLock lock;
    peer->Attach();
    // Blocks arrive; their writes are queued and not yet collected.
    ASSERT_GT(peer->Serve(), 0);
    t->bandwidth_channel().add_ref();  // a socket still carries the transfer
    t->Remove();
    EXPECT_GT(t->storage().pending_jobs(), 0);
  }
  EXPECT_EQ(log.Count("removing torrent for file"), 1);
  ASSERT_TRUE(RunUntil([&] { return t->storage().pending_jobs() == 0; }));
  SyncBarrier();
  {
    NetworkLock lock;
    EXPECT_TRUE(TorrentSession::Instance()->Contains(t));
  }
  EXPECT_EQ(log.Count("deleted"), 0);
  EXPECT_GT(log.Count("bwchan_refs = 1"), 0);

  t->bandwidth_channel().release();
  SyncBarrier();
  {
    NetworkLock lock;
    EXPECT_FALSE(TorrentSession::Instance()->Contains(t));
  }
  EXPECT_EQ(log.Count("]: deleted"), 1);
  EXPECT_EQ(log.Count("fs_refs = 0, bwchan_refs = 0"), 1);
}

TEST_F(Life, AnIncomingPeerWaitsOutTheRecheckAndIsThenConnectedOrRefused) {
  LogCapture log;
  TorrentFile* t = Make(MakeEntry(content_, kPiece));
  int tags[4];
  ScriptedPeer* attached = Peer(t, 0x10);
  ScriptedPeer* fresh = Peer(t, 0x11);
  ScriptedPeer* twin = Peer(t, 0x12);
  ScriptedPeer* closed = Peer(t, 0x13);
  attached->peer = Record(&tags[0]);
  fresh->peer = Record(&tags[1]);
  twin->peer = Record(&tags[0]);  // the same device as `attached`
  closed->peer = Record(&tags[3]);
  closed->closed_while_pending = true;
  {
    CoreLock core;
    NetworkLock lock;
    t->Start();  // the set-up job is queued: RECHECK until it completes
    ASSERT_EQ(t->state(), TorrentFile::kRecheck);
    attached->Attach();
    for (ScriptedPeer* p : {fresh, twin, closed}) t->AddIncomingPeer(p);
    EXPECT_EQ(t->pending_peer_count(), 3u);
    for (ScriptedPeer* p : {fresh, twin, closed}) {
      EXPECT_TRUE(p->handshakes.empty());
      EXPECT_EQ(p->hold_count, 1);
    }
  }
  EXPECT_EQ(log.Count("to pending"), 3);

  ASSERT_TRUE(RunUntil([&] { return t->state() == TorrentFile::kDownload; }));
  EXPECT_EQ(t->pending_peer_count(), 0u);
  EXPECT_EQ(fresh->handshakes, std::vector<TorrentFile*>{t});
  EXPECT_EQ(twin->handshakes, std::vector<TorrentFile*>{nullptr});
  EXPECT_TRUE(closed->handshakes.empty());
  for (ScriptedPeer* p : {fresh, twin, closed}) EXPECT_EQ(p->hold_count, 0);
  EXPECT_EQ(log.Count("connect pending peer"), 1);
  EXPECT_EQ(log.Count("already connected, cancel incoming connection"), 1);
  EXPECT_EQ(log.Count("timed out, releasing with event"), 1);

  // Outside a recheck an incoming peer is answered at once.
  ScriptedPeer* late = Peer(t, 0x14);
  late->peer = Record(&tags[2]);
  {
    CoreLock core;
    NetworkLock lock;
    t->AddIncomingPeer(late);
  }
  EXPECT_EQ(late->handshakes, std::vector<TorrentFile*>{t});
  NetworkLock lock;
  t->DisconnectAllPeers();
}

PeerConnection* MakeScripted(int) { return new ScriptedPeer(nullptr, nullptr, 0, 0x42); }

TEST_F(Life, OutgoingConnectionsNeedAPortAndAreMadeOncePerDevice) {
  TorrentFile* t = Downloading();
  int tag = 0;
  PeerTarget target;
  target.record = Record(&tag);
  target.transport = 1;  // a tunnel channel: no handler of its own
  NetworkLock lock;
  SetPeerConnectionFactory(MakeScripted);
  EXPECT_FALSE(t->ConnectToPeer(target, key_));  // port 0: nowhere to go
  EXPECT_TRUE(t->peers().empty());
  target.address.port = 4000;
  EXPECT_TRUE(t->ConnectToPeer(target, key_));
  ASSERT_EQ(t->peers().size(), 1u);
  EXPECT_EQ(t->peers()[0]->peer, target.record);
  EXPECT_TRUE(t->ConnectToPeer(target, key_));  // already connected
  EXPECT_EQ(t->peers().size(), 1u);
  SetPeerConnectionFactory(nullptr);
  std::unique_ptr<PeerConnection> made(t->peers()[0]);
  t->RemovePeerAt(0);
}

// A direct connection asks for plain data only where the accepting side
// grants it (its "lan_encrypt_data" off and this device on its local
// network): asked for anywhere else, the peer wire handshake would be read
// there as ciphertext.
TEST_F(Life, ADirectConnectionAsksForPlainDataOnlyOnTheLocalNetwork) {
  TorrentFile* t = Downloading();
  struct Row {
    const char* name;
    bool encrypt_setting;
    const char* address;
    int mode;
  };
  const Row rows[] = {
      {"setting off, loopback", false, "127.0.0.1:4000", SyncEncryptHandler::kDataPlain},
      {"setting off, private network", false, "192.168.1.20:4000", SyncEncryptHandler::kDataPlain},
      {"setting off, link-local IPv6", false, "[fe80::1]:4000", SyncEncryptHandler::kDataPlain},
      {"setting off, Internet", false, "203.0.113.5:4000", SyncEncryptHandler::kDataEncrypted},
      {"setting off, global IPv6", false, "[2001:db8::1]:4000", SyncEncryptHandler::kDataEncrypted},
      {"setting on, loopback", true, "127.0.0.1:4000", SyncEncryptHandler::kDataEncrypted},
  };
  SetPeerConnectionFactory(MakeScripted);
  int tags[sizeof rows / sizeof rows[0]] = {};
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    nettest::ConfigScope config([&](NetworkConfig& c) { c.lan_encrypt_data = r.encrypt_setting; });
    PeerTarget target;
    target.record = Record(&tags[n++]);
    target.transport = 2;  // direct TCP: the connection brings its own handler
    bool parsed = false;
    target.address = SockAddr::parse(r.address, &parsed);
    ASSERT_TRUE(parsed);
    NetworkLock lock;
    ASSERT_TRUE(t->ConnectToPeer(target, key_));
    ASSERT_EQ(t->peers().size(), 1u);
    std::unique_ptr<PeerConnection> made(t->peers()[0]);
    t->RemovePeerAt(0);
    auto* scripted = static_cast<ScriptedPeer*>(made.get());
    EXPECT_EQ(scripted->connected_to, target.address);
    auto* srp = dynamic_cast<SyncEncryptHandler*>(scripted->handler.get());
    ASSERT_NE(srp, nullptr);
    EXPECT_EQ(srp->data_mode(), r.mode);
  }
  SetPeerConnectionFactory(nullptr);
}

}  // namespace
