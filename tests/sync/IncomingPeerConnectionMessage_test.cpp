// Incoming peer wire connections, as channels a tunnel's far end opens: the
// answer waits for the sync thread's look-up of the transfer and the peer,
// a channel that closes meanwhile only gives its hold back, look-ups that
// find nothing (or a transfer of another folder, or a peer id the tunnel did
// not prove) end with "No such torrent" and no data, a transfer that is
// rechecking its file answers only once the recheck is over, the folder
// of the carrier's key is asked for the transfer, its answer still checked,
// and a managed folder admits only a user the tunnel proved and its access
// list holds valid.
#include "sync/IncomingPeerConnectionMessage.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "net/network.h"
#include "runtime/SyncMessageThread.h"
#include "sync/StoredAccessList.h"
#include "tests/common/log_capture.h"
#include "tests/crypto/managed_stand_in_key.h"
#include "tests/runtime/sync_thread_support.h"
#include "tests/sync/tunnel_wire_support.h"
#include "transfer/TorrentFile.h"

using namespace wiretest;

namespace {

constexpr uint64_t kPiece = 16384;

// Holds the sync thread until its gate opens.
class GateMessage : public SyncThreadMessage {
 public:
  GateMessage(Latch* entered, Latch* gate) : entered_(entered), gate_(gate) {}
  void Execute() override {
    entered_->Open();
    gate_->Wait();
  }

 private:
  Latch* entered_;
  Latch* gate_;
};

class Incoming : public TunnelWireTest {
 protected:
  void SetUp() override {
    TunnelWireTest::SetUp();
    OpenTunnel(key_, RemoteId());
    Record(remote_id_.data()[19]);
  }
  // Keeps the sync thread busy until the returned gate opens.
  std::unique_ptr<Latch> HoldSyncThread() {
    auto gate = std::make_unique<Latch>();
    Latch entered;
    SyncMessageThread::PostMessage(new GateMessage(&entered, gate.get()));
    EXPECT_TRUE(entered.Wait());
    return gate;
  }
  uint32_t channel_ = 900;
};

// A managed folder's list: who holds valid access.
class AdmittingList : public StoredAccessList {
 public:
  std::set<std::string> valid;
  bool HasValidAccess(const Vector<uint8_t>& user) const override {
    return valid.count(std::string(reinterpret_cast<const char*>(user.begin()), size_t(user.size()))) != 0;
  }
  Vector<uint8_t> GetHash() const override { return Vector<uint8_t>(); }
  void GetNodes(BencEntity&) const override {}
  void CompareNodes(const BencEntity&, std::vector<Vector<uint8_t>>&, BencEntity&) const override {}
  void GetEntries(const BencEntity&, BencEntity&) const override {}
  bool ProcessEntries(const BencEntity&, bool, BencEntity&) override { return false; }
  bool Save(BencEntity&) const override { return true; }
  void SetListener(FolderACLListener*) override {}
};

// Passes the bytes through and names the user a managed tunnel's handshake
// would have proved.
class UserProvingHandler : public EncryptHandler {
 public:
  explicit UserProvingHandler(const std::string* user) : EncryptHandler(nullptr), user_(user) {}
  const char* GetName() const override { return "TLS"; }
  uint32_t GetKeyType() const override { return 1; }
  void Encrypt(const uint8_t* bytes, size_t length, EncryptSocket* socket, bool hand_over) override {
    if (hand_over)
      socket->write_raw_buffer(const_cast<uint8_t*>(bytes), length);
    else
      socket->write_raw(bytes, length);
  }
  const uint8_t* Decrypt(const uint8_t* bytes, size_t*, EncryptSocket*) override { return bytes; }
  bool Handshake(EncryptSocket*) override { return true; }
  bool IsEstablished() const override { return true; }
  Vector<uint8_t> GetRemoteUserId() const override {
    Vector<uint8_t> id;
    id.append(reinterpret_cast<const uint8_t*>(user_->data()), user_->size());
    return id;
  }

 private:
  const std::string* user_;
};

// The fixture's folder is a managed one, and its tunnel proves `user_`.
class ManagedIncoming : public TunnelWireTest {
 protected:
  void SetUp() override {
    TunnelWireTest::SetUp();
    key_ = std::make_shared<ManagedStandInKey>();
    folder_ = std::make_unique<LookUpFolder>(key_, [this](const PeerID& id) -> std::shared_ptr<SyncPeer> {
      auto it = records_.find(std::string(reinterpret_cast<const char*>(id.data()), 20));
      return it == records_.end() ? nullptr : std::static_pointer_cast<SyncPeer>(it->second);
    });
    OpenTunnel(key_, RemoteId());
    {
      NetworkLock lock;
      tunnel_->set_encryption_handler(std::make_unique<UserProvingHandler>(&user_));
    }
    Record(remote_id_.data()[19]);
  }
  std::string user_;
  uint32_t channel_ = 900;
};

}  // namespace

TEST_F(Incoming, TheAnswerWaitsForTheSyncThreadAndAChannelClosedMeanwhileOnlyGivesItsHoldBack) {
  TorrentFile* t = Seeding(Bytes(3 * kPiece, 2), kPiece);
  const std::string hello = Handshake(t->key(), remote_id_.data());

  std::unique_ptr<TunnelRemote> remote = OpenChannelFromFar(++channel_);
  PeerWireConnection* c = last_channel_;
  std::unique_ptr<Latch> gate = HoldSyncThread();
  remote->Send(hello);
  ASSERT_TRUE(Run([&] { return c->protocol_step() == PeerWireConnection::kStepTorrent; }));
  Turns(5);
  EXPECT_EQ(remote->in, "");
  EXPECT_EQ(c->torrent(), nullptr);
  gate->Open();
  ASSERT_TRUE(Run([&] { return remote->in.size() >= PeerWireConnection::kHandshakeLength; }));
  EXPECT_EQ(c->torrent(), t);
  std::string answer;
  ASSERT_TRUE(remote->TakeHandshake(&answer));
  EXPECT_EQ(answer.substr(28, 20), hello.substr(28, 20));
  // One player of the far end at a time: they share the tunnel's socket.
  remote.reset();

  // The far end closes while the look-up waits: the connection ends, stays
  // in the table while the look-up holds it, and goes once it has run.
  LogCapture log;
  std::unique_ptr<TunnelRemote> gone = OpenChannelFromFar(++channel_);
  PeerWireConnection* d = last_channel_;
  gate = HoldSyncThread();
  gone->Send(hello);
  ASSERT_TRUE(Run([&] { return d->protocol_step() == PeerWireConnection::kStepTorrent; }));
  gone->Control(4);
  ASSERT_TRUE(Run([&] { return d->closing(); }));
  Turns(5);
  EXPECT_TRUE(Alive(d));
  gate->Open();
  ASSERT_TRUE(Run([&] { return !Alive(d); }));
  EXPECT_EQ(gone->in, "");
  EXPECT_EQ(log.Count(Reason("No such torrent")), 0);
  EXPECT_EQ(t->peers().size(), 1u);  // only the first connection
}

TEST_F(Incoming, LookUpsThatFindNothingAllowedEndWithNoSuchTorrentAndNoData) {
  std::shared_ptr<FolderKey> other_folder = CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str());
  TorrentFile* mine = Seeding(Bytes(3 * kPiece, 3), kPiece);
  TorrentFile* theirs = Seeding(Bytes(3 * kPiece, 4), kPiece, other_folder);
  uint8_t unknown_hash[20] = {0xEE, 1};
  std::shared_ptr<WirePeer> stranger = Record(0x77);  // a known device, but not the tunnel's
  uint8_t unknown_id[20] = {0x10};
  unknown_id[19] = 0x78;
  struct Case {
    const char* name;
    const uint8_t* info_hash;
    const uint8_t* peer_id;
  };
  const Case cases[] = {
      {"an info hash no transfer has", unknown_hash, remote_id_.data()},
      {"a file of another folder than the tunnel's", theirs->key(), remote_id_.data()},
      {"a peer id the tunnel did not prove", mine->key(), stranger->WireId()},
      {"a peer id without a record", mine->key(), unknown_id},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture log;
    std::unique_ptr<TunnelRemote> remote = OpenChannelFromFar(++channel_);
    remote->Send(Handshake(k.info_hash, k.peer_id));
    ASSERT_TRUE(Run([&] { return remote->closed; }));
    EXPECT_EQ(log.Count(Reason("No such torrent")), 1) << log.Text();
    EXPECT_EQ(remote->in, "");
  }
  EXPECT_TRUE(mine->peers().empty());
  EXPECT_TRUE(theirs->peers().empty());
}

TEST_F(Incoming, DuringARecheckTheConnectionWaitsAndIsAnsweredWhenItEnds) {
  // The set-up job's completion is held back: the transfer stays in its
  // recheck until it is collected.
  collect_disk_ = false;
  TorrentFile* t = Make(Entry(Bytes(3 * kPiece, 5), kPiece, "recheck.bin"));
  {
    NetworkLock lock;
    t->Start();
  }
  ASSERT_EQ(t->state(), TorrentFile::kRecheck);
  std::unique_ptr<TunnelRemote> remote = OpenChannelFromFar(++channel_);
  PeerWireConnection* c = last_channel_;
  remote->Send(Handshake(t->key(), remote_id_.data()));
  ASSERT_TRUE(Run([&] { return t->pending_peer_count() == 1; }));
  Turns(5);
  EXPECT_EQ(remote->in, "");
  EXPECT_EQ(c->torrent(), nullptr);
  collect_disk_ = true;
  ASSERT_TRUE(Run([&] { return remote->in.size() >= PeerWireConnection::kHandshakeLength; }));
  EXPECT_NE(t->state(), TorrentFile::kRecheck);
  EXPECT_EQ(c->torrent(), t);
  EXPECT_EQ(t->pending_peer_count(), 0u);
}

TEST_F(Incoming, TheFolderOfTheCarriersKeyIsAskedForTheTransferAndItsAnswerStillChecked) {
  std::shared_ptr<FolderKey> other_folder = CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str());
  TorrentFile* mine = Seeding(Bytes(3 * kPiece, 7), kPiece);
  TorrentFile* theirs = Seeding(Bytes(3 * kPiece, 8), kPiece, other_folder);
  TorrentFile* answer = nullptr;
  folder_->load = [&](const uint8_t*) { return answer; };
  struct Case {
    const char* name;
    TorrentFile* answer;
    bool admitted;
  };
  const Case cases[] = {
      {"the folder answers with its transfer", mine, true},
      {"the folder answers with nothing", nullptr, false},
      {"a faulty answer: a transfer of another folder", theirs, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture log;
    answer = k.answer;
    folder_->asked = 0;
    std::unique_ptr<TunnelRemote> remote = OpenChannelFromFar(++channel_);
    PeerWireConnection* c = last_channel_;
    remote->Send(Handshake(mine->key(), remote_id_.data()));
    ASSERT_TRUE(Run([&] { return remote->closed || remote->in.size() >= PeerWireConnection::kHandshakeLength; }));
    // The running folder of the tunnel's key was asked.
    EXPECT_EQ(folder_->asked, 1);
    if (k.admitted) {
      EXPECT_EQ(c->torrent(), mine);
      NetworkLock lock;
      c->disconnect("case ends", false);
      continue;
    }
    EXPECT_EQ(log.Count(Reason("No such torrent")), 1);
    EXPECT_EQ(remote->in, "");
  }
  folder_->load = nullptr;
}

TEST_F(ManagedIncoming, OnlyATunnelledUserTheListHoldsValidIsAdmitted) {
  TorrentFile* t = Seeding(Bytes(3 * kPiece, 9), kPiece, key_);
  auto list = std::make_shared<AdmittingList>();
  list->valid = {std::string(32, 'U')};
  struct Case {
    const char* name;
    std::string user;
    bool has_list;
    bool admitted;
  };
  const Case cases[] = {
      {"a user with valid access", std::string(32, 'U'), true, true},
      {"a user the list holds no valid access for (never had it, or revoked)", std::string(32, 'R'), true, false},
      {"no user proved", "", true, false},
      {"a folder whose list did not load", std::string(32, 'U'), false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    user_ = k.user;
    {
      CoreLock lock;
      folder_->SetAccessList(k.has_list ? list : nullptr);
    }
    LogCapture log;
    std::unique_ptr<TunnelRemote> remote = OpenChannelFromFar(++channel_);
    PeerWireConnection* c = last_channel_;
    remote->Send(Handshake(t->key(), remote_id_.data()));
    ASSERT_TRUE(Run([&] { return remote->closed || remote->in.size() >= PeerWireConnection::kHandshakeLength; }));
    if (k.admitted) {
      ASSERT_FALSE(remote->closed) << log.Text();
      EXPECT_EQ(c->torrent(), t);
      NetworkLock lock;
      c->disconnect("case ends", false);
      continue;
    }
    EXPECT_EQ(log.Count(Reason("No such torrent")), 1) << log.Text();
    EXPECT_EQ(remote->in, "");
  }
  CoreLock lock;
  folder_->SetAccessList(nullptr);
}
