// A folder's requests: the "id", "peers" and "state_notify" handlers with
// every check of what a peer sends (tables, on requests that are never
// connected), then merges over loopback in one process: with a scripted peer
// that answers as a test needs (a corrupt message, a have-pieces list too
// short or whole, a clock an hour off), and between two real folders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crypto/SyncSecret.h"
#include "files/FilesAvailability.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "foundation/Clock.h"
#include "net/Socket.h"
#include "net/VirtualSocket.h"
#include "runtime/ScheduledTask.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/FolderMessages.h"
#include "sync/RequestMessage.h"
#include "sync/SyncDiscovery.h"
#include "sync/SyncFolder.h"
#include "tests/common/log_capture.h"
#include "tests/sync/folder_support.h"
#include "tests/sync/request_support.h"

using foldertest::Id;
using foldertest::OwnId;

namespace {

constexpr uint32_t kNewPeer = 0x0104001B;
const SockAddr kNowhere = SockAddr::parse("127.0.0.1:9");

std::string bytes(size_t n, char c) { return std::string(n, c); }
std::string text_of(const Vector<uint8_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.begin()), size_t(v.size()));
}

// A dictionary from key/value texts; values starting "i:" are integers.
BencEntity dict(std::initializer_list<std::pair<const char*, std::string>> items) {
  BencEntity d;
  d.init_dict();
  for (const auto& [key, value] : items) {
    if (value.rfind("i:", 0) == 0)
      d.set_int64(key, std::stoll(value.substr(2)));
    else
      d.set_string(key, value.data(), static_cast<int64_t>(value.size()));
  }
  return d;
}

class ExchangeTest : public foldertest::FolderFixture {
 protected:
  void SetUp() override {
    FolderFixture::SetUp();
    own.Set(Id(0x30));
  }

  // An accepted request that routing handed to the folder.
  SyncTcpReq* Incoming(SyncFolder& f) {
    auto* r = new SyncTcpReq;
    r->SetCallback(f.GetCallbackTarget());
    return r;
  }
  static bool Ended(SyncTcpReq* r) { return r->LockCallback() == nullptr; }

  OwnId own{Id(0x30)};
};

}  // namespace

// "id" on an incoming request: the version floor, the 20-byte id of a device
// discovery found, a name; "pk" only of the right size, only for a key that
// cannot sign.
TEST_F(ExchangeTest, IdMessages) {
  qstring rw_text = SyncSecret::GenerateV2();
  std::shared_ptr<SyncSecret> rw = SyncSecret::Parse(rw_text.c_str());
  Vector<uint8_t> pk = rw->GetPublicKey();
  ASSERT_EQ(pk.size(), 32);
  const std::string good_pk(reinterpret_cast<const char*>(pk.begin()), 32);
  const std::string known = bytes(20, 0x40);
  struct Case {
    const char* name;
    bool read_only;
    BencEntity message;
    bool ends;
    const char* line;  // written once
    bool pk_taken;
  };
  std::vector<Case> cases;
  auto id = [&](std::initializer_list<std::pair<const char*, std::string>> items) { return dict(items); };
  cases.push_back({"version just below the floor", false,
                   id({{"m", "id"}, {"peer", known}, {"name", "n"}, {"v", "1.0.89"}}), true,
                   "Got sync request from unsupported peer version, cancelling", false});
  cases.push_back({"version at the floor", false, id({{"m", "id"}, {"peer", known}, {"name", "n"}, {"v", "1.0.90"}}),
                   false, "Got state sync request", false});
  cases.push_back({"no version", false, id({{"m", "id"}, {"peer", known}, {"name", "n"}}), true,
                   "unsupported peer version", false});
  cases.push_back({"a version of 21 characters", false,
                   id({{"m", "id"}, {"peer", known}, {"name", "n"}, {"v", "00000000000000002.3.7"}}), true,
                   "unsupported peer version", false});
  cases.push_back({"an id of 19 bytes", false,
                   id({{"m", "id"}, {"peer", bytes(19, 0x40)}, {"name", "n"}, {"v", "2.3.7"}}), true, nullptr, false});
  cases.push_back({"an unknown device", false,
                   id({{"m", "id"}, {"peer", bytes(20, 0x41)}, {"name", "n"}, {"v", "2.3.7"}}), true,
                   "Got id message from unknown peer", false});
  cases.push_back({"no name", false, id({{"m", "id"}, {"peer", known}, {"v", "2.3.7"}}), true,
                   "Got id message without name", false});
  cases.push_back({"pk of 31 bytes, read-only key", true,
                   id({{"m", "id"}, {"peer", known}, {"name", "n"}, {"v", "2.3.7"}, {"pk", good_pk.substr(1)}}), false,
                   "Got pk with wrong size 31", false});
  cases.push_back({"pk of 32 bytes, read-only key", true,
                   id({{"m", "id"}, {"peer", known}, {"name", "n"}, {"v", "2.3.7"}, {"pk", good_pk}}), false, nullptr,
                   true});
  cases.push_back({"pk of 32 bytes, read-write key", false,
                   id({{"m", "id"}, {"peer", known}, {"name", "n"}, {"v", "2.3.7"}, {"pk", good_pk}}), false, nullptr,
                   false});

  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    qstring key_text = c.read_only ? rw->GetReadOnlyText() : rw_text;
    std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(key_text.c_str());
    auto f = New(Dir("id" + std::to_string(n++)), key);
    LogCapture log;
    CoreLock lock;
    f->OnPeerFound(Id(0x40), kNowhere, kTransportTcp, true, kNewPeer, Vector<uint8_t>());
    std::string pk_before = text_of(key->GetSecret()->GetPublicKey());
    SyncTcpReq* r = Incoming(*f);
    f->OnRequest(r, c.message);
    EXPECT_EQ(Ended(r), c.ends);
    std::shared_ptr<SyncPeer> peer = f->FindPeer(Id(0x40));
    if (c.ends) {
      EXPECT_EQ(peer->GetStateRequest(), nullptr);
    } else {
      // Bound to the peer, its merge in progress, and answered with "id" and
      // "peers".
      EXPECT_EQ(r->GetPeer(), peer);
      EXPECT_EQ(peer->GetStateRequest(), r);
      EXPECT_TRUE(r->HasUnsentData());
      EXPECT_EQ(peer->GetName(), "n");
    }
    if (c.line) {
      EXPECT_EQ(log.Count(c.line), 1) << c.line;
    }
    std::string pk_after = text_of(key->GetSecret()->GetPublicKey());
    EXPECT_EQ(pk_after != pk_before, c.pk_taken);
    if (c.pk_taken) {
      EXPECT_EQ(pk_after, good_pk);
    }
  }
}

// "peers": each element that passes is handed to discovery; the others add
// nothing. "state_notify" on a request without a tunnel names no device and
// schedules nothing; the request ends at once either way.
TEST_F(ExchangeTest, PeersAndNoticesWithoutATunnel) {
  auto f = New(h.root, CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()));
  f->Start();
  const std::string v4("\x7F\x00\x00\x02\x0B\xB8", 6);
  std::string list = "l";
  for (const auto& [id, a] : std::vector<std::pair<std::string, std::string>>{
           {bytes(20, 0x41), v4},                                      // passes
           {bytes(20, 0x42), std::string(15, '\0') + "\x01\x0B\xB8"},  // IPv6
           {bytes(20, 0x30), v4},                                      // this device
           {bytes(20, 0x43), v4.substr(0, 4)}}) {                      // no port
    list += "d1:a" + std::to_string(a.size()) + ":" + a + "1:p20:" + id + "e";
  }
  std::string text = "d1:m5:peers5:peers" + list + "ee";
  BencEntity peers;
  ASSERT_TRUE(peers.parse(text.data(), text.data() + text.size()));

  CoreLock lock;
  // A peer this side notifies: its task is there, and idle.
  f->OnPeerFound(Id(0x40), kNowhere, kTransportTunnel, true, kNewPeer, Vector<uint8_t>());
  ScheduledTask* task = f->FindPeer(Id(0x40))->task.get();
  ASSERT_NE(task, nullptr);
  ASSERT_FALSE(task->is_scheduled());
  foldertest::RecordingDiscovery::Calls().clear();
  SyncTcpReq* r = Incoming(*f);
  f->OnRequest(r, peers);
  EXPECT_EQ(foldertest::RecordingDiscovery::Calls(), std::vector<std::string>{"add 41@127.0.0.2:3000"});

  BencEntity notice = dict({{"m", "state_notify"}, {"tree_hash", bytes(20, 1)}, {"have_pieces_hash", bytes(20, 2)}});
  SyncTcpReq* n = Incoming(*f);
  f->OnRequest(n, notice);
  EXPECT_TRUE(Ended(n));
  EXPECT_FALSE(task->is_scheduled());
}

namespace {

// The carrier of a tunnel's channel as far as a notice needs it: it names
// the device at the far end.
class NamingCarrier : public VirtualSocket {
 public:
  NamingCarrier(TcpSocket* carried, const PeerID& id) : VirtualSocket(carried), id_(id) {}
  void SendPending() override {}
  SockAddr GetRemoteAddr() const override { return kNowhere; }
  const char* GetTransportName() const override { return "TUNNEL"; }
  bool GetRemotePeerId(uint8_t out[20]) const override {
    memcpy(out, id_.data(), PeerID::kSize);
    return true;
  }

 private:
  PeerID id_;
};

}  // namespace

namespace {

// A managed folder's access list as far as a notice reads it: its hash.
class HashOnlyList : public StoredAccessList {
 public:
  explicit HashOnlyList(const std::string& hash) {
    hash_.append(reinterpret_cast<const uint8_t*>(hash.data()), int64_t(hash.size()));
  }
  Vector<uint8_t> GetHash() const override { return hash_; }
  bool HasValidAccess(const Vector<uint8_t>&) const override { return true; }
  void GetNodes(BencEntity&) const override {}
  void CompareNodes(const BencEntity&, std::vector<Vector<uint8_t>>&, BencEntity&) const override {}
  void GetEntries(const BencEntity&, BencEntity&) const override {}
  bool ProcessEntries(const BencEntity&, bool, BencEntity&) override { return false; }
  bool Save(BencEntity&) const override { return true; }
  void SetListener(FolderACLListener*) override {}

 private:
  Vector<uint8_t> hash_;
};

}  // namespace

// "state_notify" through a tunnel, which names the sending device: its task
// runs only when the notice's tree or have-pieces hash differs from what this
// side knows, or, for a folder with an access list, the list's hash does (an
// absent one, or one of another length, differs; a folder without a list
// ignores it); unknown devices and tree hashes of another length schedule
// nothing. The request ends at once every time.
TEST_F(ExchangeTest, NoticesOverATunnel) {
  const std::string have(20, 0x22);
  const std::string list(20, 0x51);
  const std::string none = "<none>";
  struct Case {
    const char* name;
    uint8_t sender;
    bool same_tree;
    std::string have_pieces;
    size_t tree_length;
    bool runs;
    std::string own_list = "<none>";   // the folder's list hash
    std::string sent_list = "<none>";  // the notice's "acl_hash"
  } cases[] = {
      {"both hashes equal", 0x40, true, have, 20, false},
      {"another tree", 0x40, false, have, 20, true},
      {"other pieces", 0x40, true, std::string(20, 0x23), 20, true},
      {"an unknown device", 0x41, false, have, 20, false},
      {"a tree hash of 19 bytes", 0x40, false, have, 19, false},
      {"the same list", 0x40, true, have, 20, false, list, list},
      {"another list", 0x40, true, have, 20, true, list, std::string(20, 0x52)},
      {"a list hash of 19 bytes", 0x40, true, have, 20, true, list, list.substr(0, 19)},
      {"no list hash", 0x40, true, have, 20, true, list, none},
      {"a list hash to a folder without a list", 0x40, true, have, 20, false, none, list},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = New(Dir("notice" + std::to_string(n++)), CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()));
    CoreLock lock;
    if (c.own_list != none) f->SetAccessList(std::make_shared<HashOnlyList>(c.own_list));
    // A peer this side notifies (its id is greater): its task is idle.
    f->OnPeerFound(Id(0x40), kNowhere, kTransportTunnel, true, kNewPeer, Vector<uint8_t>());
    std::shared_ptr<SyncPeer> peer = f->FindPeer(Id(0x40));
    ASSERT_FALSE(peer->task->is_scheduled());
    memcpy(peer->have_hash, have.data(), 20);
    const uint8_t* root = f->GetFilesController()->GetTree()->GetTreeHash();
    std::string tree = c.same_tree ? std::string(reinterpret_cast<const char*>(root), 20) : std::string(20, 0x77);
    BencEntity notice = dict(
        {{"m", "state_notify"}, {"tree_hash", tree.substr(0, c.tree_length)}, {"have_pieces_hash", c.have_pieces}});
    if (c.sent_list != none) notice.set_string("acl_hash", c.sent_list.data(), int64_t(c.sent_list.size()));
    SyncTcpReq* r = Incoming(*f);
    {
      NetworkLock net;
      r->attach_carrier(std::make_unique<NamingCarrier>(r, Id(c.sender)), kSockTunnelled);
    }
    f->OnRequest(r, notice);
    EXPECT_TRUE(Ended(r));
    EXPECT_EQ(peer->task->is_scheduled(), c.runs);
    if (c.runs) {
      EXPECT_EQ(peer->task->reason(), "OnReceivedStateNotify");
    }
  }
}

// A notice this side sends carries its list's hash, and only a folder with a
// list sends one.
TEST_F(ExchangeTest, NoticesCarryTheListHash) {
  static SyncTcpReq* made = nullptr;
  // Hands out tunnel channels whose tunnel never takes anything: what the
  // folder sends stays queued for the test to read.
  class KeepingDiscovery : public foldertest::RecordingDiscovery {
   public:
    SyncTcpReq* CreateRequest(std::weak_ptr<SyncTcpReqCallback> callback, const std::shared_ptr<SyncPeer>&) override {
      made = new SyncTcpReq;
      made->SetCallback(callback);
      NetworkLock net;
      made->attach_carrier(std::make_unique<NamingCarrier>(made, Id(0x40)), kSockTunnelled);
      return made;
    }
  };
  SetFolderDiscoveryMaker([](const FolderDiscoveryRequest&) -> std::unique_ptr<FolderDiscovery> {
    return std::make_unique<KeepingDiscovery>();
  });
  const std::string list(20, 0x51);
  for (bool managed : {false, true}) {
    SCOPED_TRACE(managed ? "with a list" : "without a list");
    auto f = New(Dir(managed ? "sends-list" : "sends"), CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()));
    CoreLock lock;
    if (managed) f->SetAccessList(std::make_shared<HashOnlyList>(list));
    f->Start();
    f->OnPeerFound(Id(0x40), kNowhere, kTransportTunnel, true, kNewPeer, Vector<uint8_t>());
    made = nullptr;
    ASSERT_TRUE(f->SendStateNotifyToPeer(f->FindPeer(Id(0x40))));
    ASSERT_NE(made, nullptr);
    std::vector<uint8_t> sent;
    {
      NetworkLock net;
      sent.resize(made->send_queued());
      made->peek_send_queue(sent.data(), sent.size());
    }
    ASSERT_GT(sent.size(), 4u);
    BencEntity notice;
    ASSERT_NE(notice.parse(reinterpret_cast<const char*>(sent.data()) + 4,
                           reinterpret_cast<const char*>(sent.data()) + sent.size()),
              nullptr);
    EXPECT_STREQ(notice.get_string("m").c_str(), "state_notify");
    size_t length = 0;
    const char* hash = notice.get_bytes("acl_hash", &length);
    if (managed) {
      ASSERT_NE(hash, nullptr);
      EXPECT_EQ(std::string(hash, length), list);
    } else {
      EXPECT_EQ(hash, nullptr);
    }
    made->Cancel();
  }
}

// Merge messages on a request that cannot merge end it: a stopped folder, a
// device not yet named by "id".
TEST_F(ExchangeTest, MergeMessagesThatCannotStart) {
  auto f = New(h.root, CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()));
  LogCapture log;
  CoreLock lock;
  BencEntity get_root = dict({{"m", "get_root"}, {"hash", bytes(20, 0)}, {"time", "i:0"}});
  SyncTcpReq* unknown = Incoming(*f);
  f->OnRequest(unknown, get_root);
  EXPECT_TRUE(Ended(unknown));
  EXPECT_EQ(log.Count("Got state sync message (get_root) while peer is still unknown"), 1);
  f->Stop();
  SyncTcpReq* stopped = Incoming(*f);
  f->OnRequest(stopped, get_root);
  EXPECT_TRUE(Ended(stopped));
  EXPECT_EQ(log.Count("State sync finished"), 1);
  EXPECT_EQ(f->RunningMergeCount(), 0u);
}

// ---------------------------------------------------------------------------
// Over loopback

namespace {

// A device that answers the folder's requests as the test says: each
// message name maps to an answer (run on the sync thread).
class Script {
 public:
  using Answer = std::function<void(SyncTcpReq*, BencEntity&)>;
  explicit Script(const std::shared_ptr<FolderKey>& key)
      : key_(CreateUnmanagedFolderKey(key->GetSecret()->GetText().c_str())),
        discovery_(std::make_unique<SyncDiscovery>(key_, user)) {
    user->on_message = [this](SyncTcpReq* r, BencEntity& m) {
      auto it = answers.find(m.get_string("m").c_str());
      if (it != answers.end()) it->second(r, m);
    };
  }
  // Raw bytes as one framed message.
  static void SendRaw(SyncTcpReq* r, const std::vector<uint8_t>& payload) {
    NetworkLock lock;
    r->SyncMessageSocket::SendMessage(payload.data(), payload.size());
  }

  std::shared_ptr<reqtest::User> user = std::make_shared<reqtest::User>();
  std::map<std::string, Answer> answers;

 private:
  std::shared_ptr<FolderKey> key_;
  std::unique_ptr<SyncDiscovery> discovery_;
};

class LoopbackTest : public ExchangeTest {
 protected:
  void SetUp() override {
    ExchangeTest::SetUp();
    ASSERT_TRUE(port.ok());
    // A test sees one run of the driving side's task, the first.
    g_settings.state_notify_interval = 600;
    own.Set(Id(0x50));
  }
  void TearDown() override {
    // Whatever is still open ends and is gone before the next test.
    Pump([] { return false; }, 200);
    ExchangeTest::TearDown();
  }

  // Turns the network loop on this thread until `done` holds (bounded in
  // real time).
  static bool Pump(const std::function<bool()>& done, int64_t limit_ms = 20000) {
    NetworkLoopClock loop;
    network_loop_clock_start(&loop);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      network_loop_turn(&loop, 5);
    }
    return done();
  }
  // Waits until the folder's files controller holds `path` as complete.
  bool Indexed(SyncFolder& f, const char* path) {
    return Pump([&] {
      CoreLock lock;
      SyncFileEntry* e = f.GetFilesController()->FindEntry(path);
      return e && e->IsDownloaded();
    });
  }
  void FindScriptedPeer(SyncFolder& f, const PeerID& id = Id(0x40)) {
    CoreLock lock;
    f.OnPeerFound(id, port.address(), kTransportTcp, true, kNewPeer, Vector<uint8_t>());
  }

  reqtest::PeerPort port;
};

// The responder's "root": the requester's own hash (equal trees), with its
// clock `offset` seconds off.
Script::Answer equal_root(int64_t offset = 0) {
  return [offset](SyncTcpReq* r, BencEntity& m) {
    BencEntity root;
    root.init_dict();
    root.set_string("m", "root");
    root.set_string("hash", m.get_bytes_of_size("hash", 20), 20);
    root.set_int64("time", get_wall_seconds() + offset);
    root.set_int64("your_time", m.get_int64("time", 0));
    r->SendMessage(root);
  };
}

}  // namespace

// A request that ends by itself (the peer sent a compressed message that
// cannot be read) leaves no merge pending: the next run of the task merges
// again, and "already pending" is never written.
TEST_F(LoopbackTest, ARequestThatEndsByItselfLeavesNothingPending) {
  // The next run comes a second after the first.
  g_settings.state_notify_interval = 1;
  auto f = New(h.root, CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()));
  Script peer(f->GetKey());
  std::vector<uint8_t> corrupt;
  {
    int err = 0;
    BencEntity big = dict({{"m", "root"}, {"b", std::string(4000, 'q')}});
    corrupt = EncodeRequestMessage(big, kNewPeer, &err);
    ASSERT_TRUE(IsCompressedPayload(corrupt.data(), corrupt.size()));
    corrupt[corrupt.size() / 2] ^= 0x55;
  }
  std::atomic<int> roots{0};
  peer.answers["get_root"] = [&](SyncTcpReq* r, BencEntity&) {
    if (roots++ == 0) Script::SendRaw(r, corrupt);
  };
  LogCapture log;
  FindScriptedPeer(*f);
  ASSERT_TRUE(Pump([&] { return roots.load() == 2; }));
  EXPECT_EQ(log.Count("Unable to uncompress incoming data"), 1);
  EXPECT_EQ(log.Count("State sync finished"), 1);
  EXPECT_EQ(log.Count("already pending"), 0);
  // Each run introduced this device first.
  EXPECT_EQ(peer.user->Count("m=id"), 2);
  EXPECT_EQ(peer.user->Count("m=peers"), 2);
  CoreLock lock;
  EXPECT_EQ(f->RunningMergeCount(), 1u);
}

// The end of a merge with equal trees: a have-pieces list is read whole or
// not at all (a list too short for the tree stores nothing and journals the
// entry it could not describe); a clock an hour off ends the merge with the
// peer's error, told once, and the core's warning.
TEST_F(LoopbackTest, TheEndOfAMerge) {
  struct Case {
    const char* name;
    int64_t clock_offset;
    bool whole_list;   // else all but its last byte
    bool have_pieces;  // the peer gets that far
  } cases[] = {
      {"a list too short for the tree", 0, false, true},
      {"the whole list", 0, true, true},
      {"a clock an hour off", -3600, false, false},
  };
  auto f = New(h.root, CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()));
  ASSERT_EQ(f->GetError(), 0);
  WriteText(h.Path("a.txt"), "first");
  WriteText(h.Path("b.txt"), "second");
  h.Flush();
  ASSERT_TRUE(Indexed(*f, "a.txt") && Indexed(*f, "b.txt"));
  uint8_t next_peer = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerID id = Id(next_peer++);
    Script peer(f->GetKey());
    std::atomic<bool> done{false};
    peer.answers["get_root"] = equal_root(c.clock_offset);
    peer.answers["get_have_pieces"] = [&](SyncTcpReq* r, BencEntity&) {
      BencEntity have = dict({{"m", "have_pieces"}, {"hash", bytes(20, 0x11)}});
      // The folder's own list says "all pieces" of each file: as the peer's
      // list it says the peer has them all.
      const Vector<uint8_t>& mine = f->GetFilesController()->GetTree()->GetAvailabilityInfo(kNewPeer).Stream();
      // Without its last byte the list still tells of a.txt, and ends at b.txt.
      have.set_string("bitlist", mine.begin(), mine.size() - (c.whole_list ? 0 : 1));
      r->SendMessage(have);
      done = true;
    };
    LogCapture log;
    FindScriptedPeer(*f, id);
    ASSERT_TRUE(Pump([&] { return log.Count("State sync finished") >= 1; }));
    CoreLock lock;
    std::shared_ptr<SyncPeer> p = f->FindPeer(id);
    FilesAvailability& table = f->GetFilesController()->GetAvailability();
    SyncFileEntry* a = f->GetFilesController()->FindEntry("a.txt");
    const EntryAvailability* record = table.GetRecord(p->GetAvailabilityIndex(), a->GetAvailabilityIndex());
    EXPECT_EQ(done.load(), c.have_pieces);
    EXPECT_EQ(p->GetStateRequest(), nullptr);
    EXPECT_EQ(f->RunningMergeCount(), 0u);
    if (c.whole_list) {
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->have_count, static_cast<int32_t>(a->GetPieceCount()));
      EXPECT_EQ(log.Count("Last pieces hash is"), 1);
      EXPECT_NE(p->have_hash[0] | p->have_hash[19], 0);
      EXPECT_GT(p->last_have_exchange, 0);
    } else {
      EXPECT_TRUE(record == nullptr || record->have_count <= 0);
      EXPECT_EQ(p->have_hash[0] | p->have_hash[19], 0);
    }
    if (c.have_pieces && !c.whole_list) {
      // The folder's line and the journal's.
      EXPECT_EQ(log.Count("Invalid have_pieces info for entry \"b.txt\""), 2);
      EXPECT_EQ(log.Count("] Invalid have_pieces info for entry \"b.txt\""), 1);
    }
    if (c.clock_offset) {
      EXPECT_EQ(p->sync_error_code, 300);
      EXPECT_EQ(host.clock_reports.size(), 1u);
      EXPECT_EQ(events.Count("sync-error"), 1);
    } else {
      EXPECT_EQ(p->sync_error_code, 0);
    }
    // The driving side asks again unless the merge left nothing to do.
    EXPECT_EQ(p->task->is_scheduled(), !c.whole_list);
    host.clock_reports.clear();
    events.Take();
  }
}

// Two folders of one key, one driving and one answering: a merge brings the
// answering side's folders, empty files and links to the driving side, on
// disk too, and both trees end equal with nothing left pending.
TEST_F(LoopbackTest, TwoFoldersConverge) {
  std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str());
  auto answering = New(h.root, key);
  ASSERT_EQ(answering->GetError(), 0);
  ASSERT_EQ(mkdir(h.Path("docs").c_str(), 0755), 0);
  WriteText(h.Path("docs/empty"), "");
  ASSERT_EQ(symlink("docs", h.Path("link").c_str()), 0);
  h.Flush();
  ASSERT_TRUE(Pump([&] {
    CoreLock lock;
    SyncFilesController* fc = answering->GetFilesController().get();
    return fc->FindEntry("docs/empty") && fc->FindEntry("link") && fc->FindEntry("docs");
  }));
  SyncDiscovery routing(CreateUnmanagedFolderKey(key->GetSecret()->GetText().c_str()), answering->GetCallbackTarget());
  std::string driving_root = Dir("driving");
  auto driving = New(driving_root, CreateUnmanagedFolderKey(key->GetSecret()->GetText().c_str()));
  ASSERT_EQ(driving->GetError(), 0);
  {
    CoreLock lock;
    // The answering side knows the driver (in one process both have this
    // process's id), and only answers.
    answering->OnPeerFound(Id(0x50), kNowhere, kTransportTcp, true, kNewPeer, Vector<uint8_t>());
    answering->FindPeer(Id(0x50))->task.reset();
  }
  LogCapture log;
  FindScriptedPeer(*driving);
  auto hash = [](SyncFolder& f) {
    const uint8_t* h = f.GetFilesController()->GetTree()->GetTreeHash();
    return std::string(reinterpret_cast<const char*>(h), 20);
  };
  ASSERT_TRUE(Pump([&] {
    struct stat st;
    CoreLock lock;
    return hash(*driving) == hash(*answering) && lstat((driving_root + "/link").c_str(), &st) == 0 &&
           lstat((driving_root + "/docs/empty").c_str(), &st) == 0;
  }));
  ASSERT_TRUE(Pump([&] { return log.Count("State sync finished") >= 2; }));
  struct stat st;
  ASSERT_EQ(lstat((driving_root + "/docs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(lstat((driving_root + "/docs/empty").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  char target[16] = {};
  ASSERT_EQ(readlink((driving_root + "/link").c_str(), target, sizeof target - 1), 4);
  EXPECT_STREQ(target, "docs");
  EXPECT_EQ(log.Count("Got state sync request"), 1);
  CoreLock lock;
  EXPECT_EQ(driving->RunningMergeCount(), 0u);
  EXPECT_EQ(answering->RunningMergeCount(), 0u);
  EXPECT_EQ(answering->FindPeer(Id(0x50))->GetStateRequest(), nullptr);
  EXPECT_EQ(answering->FindPeer(Id(0x50))->GetName(), "test device");
}
