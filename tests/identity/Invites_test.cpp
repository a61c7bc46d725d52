// The invited side of an invitation against answers as an inviting device
// sends them: the key of an unmanaged folder encrypted to the invitee, a
// managed folder's certificates and list entries, and every reason for
// which such an answer is refused; how often each device found is asked,
// what a connection that ends unanswered means, its expiry, and its stored
// form. No log line shows a key.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/ManagedFolderKey.h"
#include "crypto/RsaKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "identity/InviteCallbacks.h"
#include "identity/SlaveInvite.h"
#include "identity/UserIdentity.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/SyncPeer.h"
#include "sync/SyncTcpReq.h"
#include "tests/common/log_capture.h"
#include "tests/identity/acl_fixture.h"
#include "tests/identity/invite_support.h"
#include "tests/net/http_test_server.h"
#include "tests/net/net_support.h"
#include "tests/sync/folder_support.h"

namespace {

using acl_test::make_access_cert;
using acl_test::sent_form;
using ident_test::user;

using invite_test::Heard;
using invite_test::TestSlave;

PeerID Id(uint8_t b) {
  uint8_t bytes[PeerID::kSize];
  memset(bytes, b, sizeof bytes);
  return PeerID(bytes);
}

SockAddr Loopback(uint16_t port) { return SockAddr::parse(string_fmt("127.0.0.1:%d", int(port)).c_str()); }

BencEntity Reply(const char* m, const char* status = nullptr) {
  BencEntity d;
  d.init_dict();
  d.set_string("m", m);
  if (status) d.set_string("status", status);
  return d;
}

Vector<uint8_t> Sealed(const std::string& text) {
  return user(1)->GetAccessPublicKey()->Encrypt(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// An unmanaged folder's approval: its key text encrypted to user 1.
BencEntity KeyReply(const std::string& key_text) {
  BencEntity d = Reply("access", "approved");
  d.set_bytes("key", Sealed(key_text));
  return d;
}

void PutCert(BencEntity& d, const char* key, const X509SyncCertificate& cert) {
  d.set_bytes(key, cert.Serialize().bytes);
}

// A managed folder of user 0 that lets user 1 in, and its approval for
// user 1: root, access certificate and every entry of the list.
struct ManagedGrant {
  acl_test::Folder folder;
  std::shared_ptr<X509SyncCertificate> access = make_access_cert(*folder.root, *user(1));

  BencEntity Reply() const {
    BencEntity d = ::Reply("access", "approved");
    PutCert(d, "root_cert", *folder.root);
    PutCert(d, "access_cert", *access);
    BencEntity* list = d.set_list("acl");
    for (const auto& [id, entry] : folder.acl->table().entries()) list->list_append(sent_form(*entry));
    return d;
  }
  Vector<uint8_t> Share() const { return ManagedFolderKey(folder.root, access).GetShareId(); }
};

class Invites : public ::testing::Test {
 protected:
  void SetUp() override { Settings::ResetForTest(); }
  void TearDown() override { Settings::ResetForTest(); }

  std::shared_ptr<TestSlave> Slave(const Vector<uint8_t>& share, int64_t valid_till = 0, uint32_t master_version = 0,
                                   const PeerID& master_peer = PeerID()) {
    return std::make_shared<TestSlave>(invite_key, user(1), share, valid_till, master_peer, master_version, nullptr,
                                       &heard, false);
  }
  void Deliver(SlaveInvite& slave, BencEntity reply) {
    CoreLock lock;
    slave.HandleReply(reply, Loopback(4000));
  }

  const qstring invite_key = SyncSecret::GenerateInvitation();
  Heard heard;
};

Vector<uint8_t> ShareOf(const qstring& key_text) { return CreateUnmanagedFolderKey(key_text.c_str())->GetShareId(); }

// The key of each kind an unmanaged folder hands over is taken as it is.
TEST_F(Invites, UnmanagedKeyOfEachKind) {
  const qstring v2 = SyncSecret::GenerateV2();
  const qstring v3 = SyncSecret::GenerateV3();
  struct Case {
    qstring text;
    uint32_t type;
  } cases[] = {
      {v2, kSecretReadWrite},
      {SyncSecret::Parse(v2.c_str())->MakeReadOnlyText(), kSecretReadOnly},
      {SyncSecret::Parse(v3.c_str())->GetEncryptedText(), kSecretEncrypted},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    heard = Heard();
    auto slave = Slave(ShareOf(c.text));
    Deliver(*slave, KeyReply(c.text.c_str()));
    ASSERT_EQ(heard.events, std::vector<std::string>{"approved"});
    EXPECT_EQ(slave->state(), SlaveInvite::kApproved);
    EXPECT_EQ(heard.key->GetSecret()->GetType(), c.type);
    EXPECT_EQ(log.Count(c.text.c_str()), 0);
  }
  EXPECT_EQ(log.Count(invite_key.c_str()), 0);
}

// A managed folder's certificates and entries make a key of that folder.
TEST_F(Invites, ManagedGrantMakesAKey) {
  ManagedGrant grant;
  auto slave = Slave(grant.Share());
  Deliver(*slave, grant.Reply());
  ASSERT_EQ(heard.events, std::vector<std::string>{"approved"});
  ASSERT_TRUE(heard.key);
  EXPECT_EQ(heard.key->GetKind(), FolderKey::kManaged);
  EXPECT_TRUE(heard.key->IsValid());
  EXPECT_FALSE(heard.key->CanWrite());
}

// Every reason for which the invited side refuses an answer: each ends the
// invitation as rejected, once, and says why.
TEST_F(Invites, EveryRejectionReason) {
  ManagedGrant grant;
  const BencEntity good = grant.Reply();
  // A folder root of another user: its own share, and no signature of the
  // grant's list chains to it.
  const std::shared_ptr<X509SyncCertificate> other_root_cert = ident_test::make_root(*user(2));
  const Vector<uint8_t> other_share = ManagedFolderKey(other_root_cert, grant.access).GetShareId();
  ManagedGrant revoked;
  {
    CoreLock lock;
    auto* entry = const_cast<AccessListEntry*>(revoked.folder.acl->FindAccessEntry(user(1)->GetIdBytes()));
    ASSERT_TRUE(static_cast<BaseACLEntry*>(entry)->SetState(AccessListEntry::kRevoked, *revoked.folder.root, 0));
  }
  auto with = [](BencEntity base, const char* key, const Vector<uint8_t>* bytes) {
    base.erase(key);
    if (bytes) base.set_bytes(key, *bytes);
    return base;
  };
  Vector<uint8_t> junk;
  junk.append(reinterpret_cast<const uint8_t*>("junk"), 4);
  const Vector<uint8_t> not_a_key = Sealed("not a key");
  const Vector<uint8_t> foreign_key = Sealed(SyncSecret::GenerateV2().c_str());
  const Vector<uint8_t> other_root = other_root_cert->Serialize().bytes;
  const BencEntity unmanaged = Reply("access", "approved");
  BencEntity not_dict_entry = good;
  not_dict_entry.get_list("acl")->list_append_string("entry");
  const qstring own_key = SyncSecret::GenerateV2();

  struct Case {
    const char* reason;
    BencEntity reply;
    Vector<uint8_t> share;
  } cases[] = {
      {"can't decrypt key", with(unmanaged, "key", &junk), ShareOf(own_key)},
      {"failed to construct key", with(unmanaged, "key", &not_a_key), ShareOf(own_key)},
      {"bad share ID", with(unmanaged, "key", &foreign_key), ShareOf(own_key)},
      {"no root cert", Reply("access", "rejected"), grant.Share()},
      {"failed to construct root cert", with(good, "root_cert", &junk), grant.Share()},
      {"no access cert", with(good, "access_cert", nullptr), grant.Share()},
      {"failed to construct access cert", with(good, "access_cert", &junk), grant.Share()},
      {"no ACL", with(good, "acl", nullptr), grant.Share()},
      {"failed to construct ACL entry", not_dict_entry, grant.Share()},
      {"failed to verify ACL", with(good, "root_cert", &other_root), grant.Share()},
      {"failed to verify access cert with ACL", revoked.Reply(), revoked.Share()},
      {"bad share ID", good, other_share},
  };
  LogCapture log;
  for (Case& c : cases) {
    SCOPED_TRACE(c.reason);
    heard = Heard();
    log.Clear();
    auto slave = Slave(c.share);
    Deliver(*slave, c.reply);
    EXPECT_EQ(heard.events, std::vector<std::string>{"rejected"});
    EXPECT_EQ(slave->state(), SlaveInvite::kRejected);
    EXPECT_EQ(log.Count(std::string("access rejected from 127.0.0.1:4000 - ") + c.reason), 1) << log.Text();
    // Nothing more is taken once rejected.
    Deliver(*slave, good);
    EXPECT_EQ(heard.events.size(), 1u);
  }
}

// The invited side's pace: each device found is asked at once, then at most
// every ten seconds while no answer is open; one that answered "not_master"
// is never asked again; a "pending" answer moves the invitation on, and a
// pending invitation does not expire.
TEST_F(Invites, InvitedSideAsksEachDeviceAtItsPace) {
  FakeClock clock;
  const qstring folder_key = SyncSecret::GenerateV2();
  auto slave = Slave(ShareOf(folder_key), seconds_clock() + 25);
  auto tick = [&](int64_t seconds) {
    for (int64_t i = 0; i < seconds; i++) {
      clock.advance_seconds(1);
      CoreLock lock;
      slave->SecondsTick();
    }
  };
  auto answer = [&](size_t which, BencEntity reply) {
    CoreLock lock;
    slave->OnRequest((*slave->owned)[which].get(), reply);
  };
  {
    CoreLock lock;
    slave->OnPeerFound(Id(1), Loopback(5001), 2, true, 0, Vector<uint8_t>());
    slave->OnPeerFound(Id(2), Loopback(5002), 2, true, 0, Vector<uint8_t>());
  }
  EXPECT_EQ(slave->opened, (std::vector<std::string>{"1", "2"}));
  // The question carries the public identity only.
  ASSERT_TRUE(slave->sent[0].get_dict("identity"));
  EXPECT_FALSE(slave->sent[0].get_dict("identity")->find("private_keys"));
  EXPECT_EQ(UserIdentity(*slave->sent[0].get_dict("identity")).GetId(), user(1)->GetId());

  // Open requests are not asked again, however long they take.
  tick(20);
  EXPECT_EQ(slave->opened.size(), 2u);
  answer(0, Reply("pending"));
  answer(1, Reply("access", "not_master"));
  EXPECT_EQ(slave->state(), SlaveInvite::kPending);
  // Device 1 was last asked twenty seconds ago: asked at the next tick, then
  // again ten seconds after; past the time limit too, as it is pending.
  tick(1);
  EXPECT_EQ(slave->opened, (std::vector<std::string>{"1", "2", "1"}));
  answer(2, Reply("pending"));
  tick(9);
  EXPECT_EQ(slave->opened.size(), 3u);
  tick(1);
  EXPECT_EQ(slave->opened, (std::vector<std::string>{"1", "2", "1", "1"}));
  // An answer on a request nobody opened is ignored.
  SyncTcpReq stray;
  {
    BencEntity key = KeyReply(folder_key.c_str());
    CoreLock lock;
    slave->OnRequest(&stray, key);
  }
  EXPECT_TRUE(heard.events.empty());
  answer(3, KeyReply(folder_key.c_str()));
  EXPECT_EQ(heard.events, std::vector<std::string>{"approved"});
  tick(30);
  EXPECT_EQ(slave->opened.size(), 4u);
}

// A device other than the link's inviting device is not asked.
TEST_F(Invites, OnlyTheNamedInvitingDeviceIsAsked) {
  auto slave = Slave(ShareOf(SyncSecret::GenerateV2()), 0, 0, Id(7));
  CoreLock lock;
  slave->OnPeerFound(Id(1), Loopback(5001), 2, true, 0, Vector<uint8_t>());
  slave->OnPeerFound(Id(7), Loopback(5007), 2, true, 0, Vector<uint8_t>());
  EXPECT_EQ(slave->opened, std::vector<std::string>{"7"});
  slave->OnPeerLost(Id(7));
  EXPECT_TRUE(slave->peers().empty());
}

// A connection that ends without an answer: an inviting device older than
// 2.3 answers that way while the request waits for a decision.
TEST_F(Invites, ConnectionClosedWithoutAnswer) {
  struct Case {
    uint32_t version;
    int32_t state;
  } cases[] = {{0, SlaveInvite::kPending},
               {2u << 24 | 2u << 16 | 9, SlaveInvite::kPending},
               {2u << 24 | 3u << 16, SlaveInvite::kWaiting},
               {3u << 24, SlaveInvite::kWaiting}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto slave = Slave(ShareOf(SyncSecret::GenerateV2()), 0, c.version);
    CoreLock lock;
    slave->OnPeerFound(Id(1), Loopback(5001), 2, true, 0, Vector<uint8_t>());
    BencEntity end;
    slave->OnRequest((*slave->owned)[0].get(), end);
    EXPECT_EQ(slave->state(), c.state);
    EXPECT_TRUE(heard.events.empty());
  }
}

// Another invited device asking this one gets "not_master".
TEST_F(Invites, InvitedSideTellsOthersItIsNotTheInviter) {
  auto slave = Slave(ShareOf(SyncSecret::GenerateV2()));
  LogCapture log;
  SyncTcpReq request;
  BencEntity question = Reply("get_access");
  user(2)->SavePublic(*question.set_dict("identity"));
  CoreLock lock;
  slave->OnRequest(&request, question);
  EXPECT_EQ(log.Count("replying with 'not_master'"), 1);
  EXPECT_TRUE(request.HasUnsentData());
  EXPECT_EQ(slave->state(), SlaveInvite::kWaiting);
}

// The invited side expires only while it waits for a connection.
TEST_F(Invites, InvitedSideExpiresWhileWaiting) {
  FakeClock clock;
  const Vector<uint8_t> share = ShareOf(SyncSecret::GenerateV2());
  auto waiting = Slave(share, seconds_clock() + 5);
  Heard pending_heard;
  auto pending = std::make_shared<TestSlave>(invite_key, user(1), share, seconds_clock() + 5, PeerID(), 0, nullptr,
                                             &pending_heard, false);
  Deliver(*pending, Reply("pending"));
  ASSERT_EQ(pending->state(), SlaveInvite::kPending);
  for (int i = 0; i < 8; i++) {
    clock.advance_seconds(1);
    CoreLock lock;
    waiting->SecondsTick();
    pending->SecondsTick();
  }
  EXPECT_EQ(heard.events, std::vector<std::string>{"expired"});
  EXPECT_EQ(waiting->state(), SlaveInvite::kExpired);
  EXPECT_TRUE(pending_heard.events.empty());
  EXPECT_EQ(pending->state(), SlaveInvite::kPending);
}

// The stored form keeps its key order, leaves out what is empty and reads
// back as it was; an inactive invitation does not look for anybody.
TEST_F(Invites, StoredFormRoundTrip) {
  auto text_of = [](const SlaveInvite& s) {
    SyncSerializer out(256);
    EXPECT_TRUE(s.Save(out));
    return std::string(out.data(), size_t(out.length()));
  };
  SlaveInvite bare(invite_key, nullptr, Vector<uint8_t>(), 0, PeerID(), 0, nullptr, &heard, false);
  EXPECT_EQ(text_of(bare), "d6:invite" + std::to_string(invite_key.size()) + ":" + invite_key.c_str() +
                               "10:valid_tilli2147483646e5:statei5e16:use_mobile_proxyi0ee");

  const int64_t past_2038 = int64_t(1) << 33;
  SlaveInvite full(invite_key, user(1), ShareOf(SyncSecret::GenerateV2()), past_2038, Id(9), 2u << 24 | 4u << 16 | 3,
                   nullptr, &heard, true);
  const std::string text = text_of(full);
  size_t at = 0;
  for (const char* k : {"6:invite", "5:share", "10:valid_till", "8:identity", "5:state", "16:use_mobile_proxy",
                        "11:master_peer", "14:master_version"}) {
    size_t found = text.find(k, at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found;
  }
  BencEntity parsed;
  ASSERT_TRUE(parsed.parse(text.data(), text.data() + text.size()));
  auto back = SlaveInvite::Load(parsed, nullptr, &heard);
  ASSERT_TRUE(back && back->IsValid());
  EXPECT_EQ(text_of(*back), text);
  EXPECT_EQ(back->valid_till(), past_2038);
  EXPECT_EQ(back->identity()->GetId(), user(1)->GetId());
  EXPECT_TRUE(back->identity()->HasPrivateKeys());
  EXPECT_TRUE(back->discovery());

  parsed.erase("state");
  parsed.set_int("state", 0);
  auto inactive = SlaveInvite::Load(parsed, nullptr, &heard);
  ASSERT_TRUE(inactive);
  EXPECT_EQ(inactive->state(), SlaveInvite::kInactive);
  EXPECT_FALSE(inactive->discovery());
  EXPECT_TRUE(inactive->master_peer().IsZero());
}

// Starting and stopping makes and drops the invitation's own discovery.
TEST_F(Invites, StartAndStopTheDiscovery) {
  auto slave = Slave(ShareOf(SyncSecret::GenerateV2()));
  EXPECT_TRUE(slave->discovery());
  slave->Stop();
  EXPECT_TRUE(slave->discovery());
  slave->Start();
  EXPECT_TRUE(slave->started());
  EXPECT_TRUE(slave->discovery());
  slave->Stop();
  EXPECT_FALSE(slave->discovery());
  EXPECT_FALSE(slave->started());
}

// The process's sync thread runs the push proxy's answers.
class InvitesThroughProxy : public foldertest::FolderFixture {};

// The invited side through a push-proxy stub on loopback: the invitation
// key travels in the form, never in the request line, with the public
// identity only; a failed answer only sets the time of the next attempt;
// the proxy's reply brings the key.
TEST_F(InvitesThroughProxy, InvitedSideAsksThePushProxy) {
  Heard heard;
  const qstring invite_key = SyncSecret::GenerateInvitation();
  const qstring folder_key = SyncSecret::GenerateV2();
  std::atomic<bool> fail{true};
  CharBuffer approval;
  KeyReply(folder_key.c_str()).serialize_to(approval);
  httpsrv::Server proxy([&](const std::string& request, int) {
    if (fail.exchange(false)) return httpsrv::answer("500 Oops", "", "");
    if (request.rfind("POST /get_access.php ", 0) != 0) return httpsrv::answer("404 Not Found", "", "");
    return httpsrv::answer("200 OK", "", std::string(approval.begin(), size_t(approval.size())));
  });
  g_settings.invite_push_proxy_server = string_fmt("http://127.0.0.1:%d/", int(proxy.port));
  LogCapture log;
  auto make = [&] {
    return std::make_shared<TestSlave>(invite_key, user(1), ShareOf(folder_key), 0, PeerID(), 0, nullptr, &heard, true);
  };
  auto settled = [&](const std::function<bool()>& done) {
    EXPECT_TRUE(nettest::run_until(
        [&] {
          CoreLock lock;
          return done();
        },
        8000));
  };
  auto first = make();
  {
    CoreLock lock;
    first->RequestAccess();
    EXPECT_TRUE(first->proxy_request_in_flight());
  }
  settled([&] { return !first->proxy_request_in_flight(); });
  EXPECT_EQ(first->state(), SlaveInvite::kWaiting);
  {
    CoreLock lock;
    // Not again within ten seconds of the failed answer.
    first->RequestAccess();
    EXPECT_FALSE(first->proxy_request_in_flight());
  }
  std::vector<std::string> seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("POST /get_access.php ", 0), 0u);
  EXPECT_GT(seen[0].find(invite_key.c_str()), seen[0].find("\r\n\r\n"));
  EXPECT_EQ(FormField(seen[0], "invite"), invite_key.c_str());
  EXPECT_EQ(FormField(seen[0], "identity_id"), user(1)->GetId().c_str());
  EXPECT_EQ(FormField(seen[0], "valid_till"), "2147483646");
  EXPECT_EQ(FormField(seen[0], "push_token"), "");
  EXPECT_EQ(FormField(seen[0], "platform"), "linux");
  EXPECT_EQ(FormField(seen[0], "master_peer"), "<none>");
  Vector<uint8_t> identity_bytes;
  hex_decode(FormField(seen[0], "identity").c_str(), identity_bytes);
  BencEntity identity;
  ASSERT_TRUE(identity.parse(reinterpret_cast<const char*>(identity_bytes.begin()),
                             reinterpret_cast<const char*>(identity_bytes.end())));
  EXPECT_FALSE(identity.find("private_keys"));
  EXPECT_EQ(UserIdentity(identity).GetId(), user(1)->GetId());

  auto second = make();
  {
    CoreLock lock;
    second->RequestAccess();
  }
  settled([&] { return !heard.events.empty(); });
  EXPECT_EQ(heard.events, std::vector<std::string>{"approved"});
  EXPECT_EQ(second->state(), SlaveInvite::kApproved);
  EXPECT_EQ(log.Count(invite_key.c_str()), 0);
  EXPECT_EQ(log.Count(folder_key.c_str()), 0);
}

}  // namespace
