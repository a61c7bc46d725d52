// The inviting side of an invitation, and both sides back to back on real
// folders: when it answers "pending", "rejected" or hands over a key (and
// how many approvals that uses), what each kind of folder hands over and
// what the invited side makes of it, that a claimed identity never lowers a
// user's access, its stored form, and both sides through a push-proxy stub.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/RsaKey.h"
#include "foundation/Clock.h"
#include "foundation/SyncSerializer.h"
#include "foundation/codecs.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "tests/common/log_capture.h"
#include "tests/identity/acl_fixture.h"
#include "tests/identity/invite_support.h"
#include "tests/net/http_test_server.h"
#include "tests/net/net_support.h"

namespace {

using namespace invite_test;
using acl_test::public_of;

class InvitesBothSides : public InviteFixture {};

// The inviting side's answers to one requester asking again and again, with
// decisions made in between: a decision is 0 (none), 1 (reject) or an
// access type (approve).
TEST_F(InvitesBothSides, AnswersFollowTheRequestsDecision) {
  struct Case {
    const char* name;
    int32_t ask;
    int32_t count;
    std::vector<int32_t> decisions;  // one before each question
    std::vector<std::string> replies;
    int32_t count_after;
    bool expired;
  } cases[] = {
      {"granted at once, without limit", 0, 0, {0, 0, 0}, {"key", "key", "key"}, -1, false},
      {"the one approval is used up", 0, 1, {0, 0}, {"key", ""}, 0, true},
      {"waits for a decision, then answers it again each time",
       2,
       3,
       {0, 0, 1, 1, 3, 3},
       {"pending", "pending", "rejected", "rejected", "key", "key"},
       1,
       false},
      {"a rejection after an approval", 2, 0, {0, 3, 1}, {"pending", "key", "rejected"}, -1, false},
      {"trusted identities only, with no identity database: waits", 1, 0, {0, 0}, {"pending", "pending"}, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = Unmanaged(SyncSecret::GenerateV2(), std::string("f") + std::to_string(&c - cases));
    auto master = Invite(*folder, 3, c.count, c.ask);
    std::vector<std::string> replies;
    for (int32_t decision : c.decisions) {
      if (decision != 0) {
        CoreLock lock;
        ASSERT_TRUE(Listed(*master, *user(1)));
        requests->SetGrantedPermissions(Listed(*master, *user(1)), decision);
      }
      BencEntity reply = Ask(*master, user(1).get());
      replies.push_back(Kind(reply));
    }
    EXPECT_EQ(replies, c.replies);
    EXPECT_EQ(master->approve_count(), c.count_after);
    EXPECT_EQ(master->IsExpired(), c.expired);
    size_t keys = std::count(c.replies.begin(), c.replies.end(), "key");
    EXPECT_EQ(used.granted_types, std::vector<int32_t>(keys, 3));
    used = Used();
    // As a daemon does before it deletes a folder.
    CoreLock lock;
    requests->RemoveFolderRequests(folder.get());
  }
}

// The last approval of an invitation removes the requests still waiting on
// it; the approved one stays.
TEST_F(InvitesBothSides, LastApprovalDropsWaitingRequests) {
  auto folder = Unmanaged(SyncSecret::GenerateV2());
  auto master = Invite(*folder, 2, 1, 0);
  {
    CoreLock lock;
    requests->Add(
        std::make_shared<AccessRequest>(folder.get(), public_of(*user(2)), 2, 2, Loopback(1), master->GetKeyText()));
  }
  ASSERT_EQ(requests->GetRequests().size(), 1u);
  BencEntity reply = Ask(*master, user(1).get());
  EXPECT_EQ(Kind(reply), "key");
  ASSERT_EQ(requests->GetRequests().size(), 1u);
  EXPECT_EQ(requests->GetRequests()[0]->identity()->GetId(), user(1)->GetId());
  EXPECT_TRUE(master->IsExpired());
}

// New identities cost an asker nothing: past the invitation's cap of
// undecided requests a new one gets no answer and is not kept, while a
// listed one is still answered.
TEST_F(InvitesBothSides, NoAnswerPastTheCapOfWaitingRequests) {
  g_settings.max_pending_access_requests = 1;
  auto folder = Unmanaged(SyncSecret::GenerateV2());
  auto master = Invite(*folder, 3, 0, 2);
  BencEntity first = Ask(*master, user(1).get());
  BencEntity second = Ask(*master, user(2).get());
  BencEntity again = Ask(*master, user(1).get());
  EXPECT_EQ(Kind(first), "pending");
  EXPECT_EQ(Kind(second), "");
  EXPECT_EQ(Kind(again), "pending");
  EXPECT_EQ(requests->GetRequests().size(), 1u);
}

// What a question without a proper identity, or with another command, gets:
// nothing, and nothing is recorded.
TEST_F(InvitesBothSides, QuestionsWithoutAnswer) {
  auto folder = Unmanaged(SyncSecret::GenerateV2());
  auto master = Invite(*folder, 3, 0, 0);
  BencEntity no_m;
  no_m.init_dict();
  BencEntity other = GetAccess(user(1).get());
  other.erase("m");
  other.set_string("m", "get_key");
  BencEntity empty_identity = GetAccess(nullptr);
  BencEntity bad_identity = GetAccess(nullptr);
  bad_identity.get_dict("identity")->set_string("name", "x");
  BencEntity identity_not_dict;
  identity_not_dict.init_dict();
  identity_not_dict.set_string("m", "get_access");
  identity_not_dict.set_string("identity", "text");
  for (BencEntity* question : {&no_m, &other, &empty_identity, &bad_identity, &identity_not_dict}) {
    BencEntity reply;
    CoreLock lock;
    master->HandleGetAccess(*question, reply, Loopback(1));
    EXPECT_FALSE(reply.is_dict());
  }
  EXPECT_TRUE(requests->GetRequests().empty());
  EXPECT_TRUE(used.granted_types.empty());
}

// Both sides of an unmanaged folder back to back: the key of the granted
// kind arrives; a kind the folder does not hold arrives as an empty text the
// invited side cannot use, and the inviting side uses no approval for it.
// No log line shows a key.
TEST_F(InvitesBothSides, UnmanagedKeyOfTheGrantedKind) {
  const qstring v2 = SyncSecret::GenerateV2();
  const qstring v3 = SyncSecret::GenerateV3();
  const qstring read_only = SyncSecret::Parse(v2.c_str())->MakeReadOnlyText();
  struct Case {
    const char* name;
    qstring folder_key;
    int32_t access;
    bool approved;
    uint32_t type;
  } cases[] = {
      {"read-write", v2, 3, true, kSecretReadWrite},
      {"read-only from a read-write folder", v2, 2, true, kSecretReadOnly},
      {"read-only", read_only, 2, true, kSecretReadOnly},
      {"encrypted form", v3, 5, true, kSecretEncrypted},
      {"read-write from a read-only folder", read_only, 3, false, 0},
      {"encrypted form of a second-generation folder", v2, 5, false, 0},
      {"owner of an unmanaged folder", v2, 4, false, 0},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    heard = Heard();
    used = Used();
    auto folder = Unmanaged(c.folder_key, std::string("u") + std::to_string(&c - cases));
    auto master = Invite(*folder, c.access, 2, 0);
    auto slave = Slave(*master, user(1), folder->GetShareId());
    EXPECT_EQ(Exchange(*master, *slave), "key");
    if (c.approved) {
      EXPECT_EQ(heard.events, std::vector<std::string>{"approved"});
      EXPECT_EQ(slave->state(), SlaveInvite::kApproved);
      ASSERT_TRUE(heard.key);
      EXPECT_EQ(heard.key->GetSecret()->GetType(), c.type);
      EXPECT_EQ(used.granted_types, std::vector<int32_t>{c.access});
      EXPECT_EQ(master->approve_count(), 1);
    } else {
      EXPECT_EQ(heard.events, std::vector<std::string>{"rejected"});
      EXPECT_EQ(slave->state(), SlaveInvite::kRejected);
      EXPECT_EQ(log.Count("access rejected from 127.0.0.1:4000 - can't decrypt key"), 1);
      log.Clear();
      EXPECT_TRUE(used.granted_types.empty());
      EXPECT_EQ(master->approve_count(), 2);
    }
    EXPECT_EQ(log.Count(c.folder_key.c_str()), 0);
    EXPECT_EQ(log.Count(master->GetKeyText().c_str()), 0);
    // As a daemon does before it deletes a folder.
    CoreLock lock;
    requests->RemoveFolderRequests(folder.get());
  }
}

// A managed folder hands over a certificate and the list entries of the
// granted access; the invited side makes a working key of them.
TEST_F(InvitesBothSides, ManagedGrantOfEachType) {
  auto folder = Managed();
  struct Case {
    int32_t access;
    int who;
    bool can_write;
  } cases[] = {{2, 1, false}, {3, 2, true}, {4, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access);
    heard = Heard();
    auto master = Invite(*folder, c.access, 0, 0);
    auto slave = Slave(*master, user(c.who), folder->GetShareId());
    EXPECT_EQ(Exchange(*master, *slave), "certs");
    ASSERT_EQ(heard.events, std::vector<std::string>{"approved"});
    ASSERT_TRUE(heard.key);
    EXPECT_EQ(heard.key->GetKind(), FolderKey::kManaged);
    EXPECT_TRUE(heard.key->IsValid());
    EXPECT_EQ(heard.key->CanWrite(), c.can_write);
    EXPECT_EQ(AccessOf(*folder, *user(c.who)), c.access);
  }
}

// The identity in a question is only claimed: an invitation may raise a
// user the folder already has, never lower one, and the owner's own id
// sent by somebody else leaves the owner an owner.
TEST_F(InvitesBothSides, ClaimedIdentityNeverLowersAccess) {
  auto folder = Managed();
  auto read_write = Invite(*folder, 3, 0, 0);
  auto read_only = Invite(*folder, 2, 0, 0);
  auto owner = Invite(*folder, 4, 0, 0);

  BencEntity first = Ask(*read_write, user(1).get());
  ASSERT_EQ(Kind(first), "certs");
  EXPECT_EQ(AccessOf(*folder, *user(1)), FolderUser::kReadWrite);
  // A read-only invitation answered for a read-write user: still read-write,
  // and what it hands over says so.
  BencEntity lower = Ask(*read_only, user(1).get());
  ASSERT_EQ(Kind(lower), "certs");
  EXPECT_EQ(AccessOf(*folder, *user(1)), FolderUser::kReadWrite);
  EXPECT_EQ(used.granted_types.back(), FolderUser::kReadWrite);
  // The owner's id through a read-only invitation.
  BencEntity claimed = Ask(*read_only, user(0).get());
  ASSERT_EQ(Kind(claimed), "certs");
  EXPECT_EQ(AccessOf(*folder, *user(0)), FolderUser::kOwner);
  // Raising is what an invitation is for.
  BencEntity raise = Ask(*owner, user(1).get());
  ASSERT_EQ(Kind(raise), "certs");
  EXPECT_EQ(AccessOf(*folder, *user(1)), FolderUser::kOwner);
}

// Every reason for which the invited side refuses an answer: each ends the
// invitation as rejected, once, and says why.
// The invited side's pace: each device found is asked at once, then at most
// every ten seconds while no answer is open; one that answered "not_master"
// is never asked again; a "pending" answer moves the invitation on.
// A device other than the link's inviting device is not asked.
// A connection that ends without an answer: an inviting device older than
// 2.3 answers that way while the request waits for a decision.
// Another invited device asking this one gets "not_master".
// The inviting side on a request channel: an answer goes out, a question
// without an answer cancels the request, and an expired invitation answers
// nothing.
TEST_F(InvitesBothSides, InvitingSideOnTheRequestChannel) {
  FakeClock clock;
  auto folder = Unmanaged(SyncSecret::GenerateV2());
  auto master = Invite(*folder, 3, 0, 0, 60);
  LogCapture log;
  struct Case {
    const char* name;
    BencEntity question;
    int64_t later;
    bool answered;
    int canceled;
  } cases[] = {
      {"a question", GetAccess(user(1).get()), 0, true, 0},
      {"no identity", GetAccess(nullptr), 0, false, 1},
      {"past the time limit", GetAccess(user(1).get()), 61, false, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    clock.advance_seconds(c.later);
    SyncTcpReq request;
    CoreLock lock;
    master->OnRequest(&request, c.question);
    EXPECT_EQ(request.HasUnsentData(), c.answered);
    EXPECT_EQ(log.Count("canceling request - invalid access request"), c.canceled);
  }
}

// The invited side expires only while it waits for a connection.
// The inviting side's stored form reads back as it was, a time limit past
// 2038 included; one whose key is no key is not valid and saves nothing.
TEST_F(InvitesBothSides, StoredFormRoundTrip) {
  auto folder = Unmanaged(SyncSecret::GenerateV2());
  const int64_t past_2038 = int64_t(1) << 33;
  auto master = std::make_shared<MasterInvite>(SyncSecret::GenerateInvitation(), past_2038, 5, 4, 2,
                                               &folder->GetDiscoverySettings(), folder.get(), &used, true);
  BencEntity saved;
  saved.init_dict();
  ASSERT_TRUE(master->Save(saved));
  auto loaded = MasterInvite::Load(saved, &folder->GetDiscoverySettings(), folder.get(), &used);
  ASSERT_TRUE(loaded && loaded->IsValid());
  EXPECT_EQ(loaded->GetKeyText(), master->GetKeyText());
  EXPECT_EQ(loaded->valid_till(), master->valid_till());
  EXPECT_GT(loaded->valid_till(), past_2038);
  EXPECT_EQ(loaded->access_permissions(), 5);
  EXPECT_EQ(loaded->approve_count(), 4);
  EXPECT_EQ(loaded->ask_for_approval(), 2);
  EXPECT_TRUE(loaded->use_mobile_proxy());

  BencEntity bad;
  bad.init_dict();
  bad.set_string("invite", "not a key");
  bad.set_int("access_permissions", 3);
  auto invalid = MasterInvite::Load(bad, nullptr, folder.get(), &used);
  ASSERT_TRUE(invalid);
  EXPECT_FALSE(invalid->IsValid());
  BencEntity not_saved;
  EXPECT_FALSE(invalid->Save(not_saved));
}

// The path of the request line of a request the stub took.
std::string PathOf(const std::string& request) { return request.substr(0, request.find(" HTTP/1.1")); }

// Both sides through a push-proxy stub on loopback: the inviting side polls
// the questions the proxy holds and sends back each answer; the invited side
// takes the answer the proxy gives it. The invitation key travels in the
// form, never in the request line; a failed answer only sets the time of
// the next attempt.
TEST_F(InvitesBothSides, BothSidesThroughThePushProxy) {
  auto folder = Unmanaged(SyncSecret::GenerateV2());
  auto master = std::make_shared<MasterInvite>(SyncSecret::GenerateInvitation(), 0, 3, 0, 0,
                                               &folder->GetDiscoverySettings(), folder.get(), &used, true);
  auto slave = std::make_shared<TestSlave>(master->GetKeyText(), user(1), folder->GetShareId(), 0, PeerID(), 0, nullptr,
                                           &heard, true);
  // What the proxy relays: a question of user 1, one that is no
  // dictionary, one without an identity.
  BencEntity questions;
  questions.init_list();
  questions.list_append(GetAccess(user(1).get()));
  questions.list_append_string("junk");
  questions.list_append(GetAccess(nullptr));
  CharBuffer relayed;
  questions.serialize_to(relayed);
  std::atomic<bool> fail_next{false};
  std::string for_invitee;
  std::mutex for_invitee_mutex;
  httpsrv::Server proxy([&](const std::string& request, int) {
    if (fail_next.exchange(false)) return httpsrv::answer("500 Oops", "", "");
    std::string path = PathOf(request);
    if (path == "POST /get_pending_requests.php")
      return httpsrv::answer("200 OK", "", std::string(relayed.begin(), size_t(relayed.size())));
    if (path == "POST /get_access.php") {
      std::lock_guard<std::mutex> lock(for_invitee_mutex);
      return httpsrv::answer("200 OK", "", for_invitee);
    }
    return httpsrv::answer("200 OK", "", "");
  });
  g_settings.invite_push_proxy_server = string_fmt("http://127.0.0.1:%d/", int(proxy.port));
  LogCapture log;
  auto wait_for = [&](size_t count) { EXPECT_TRUE(nettest::run_until([&] { return proxy.count() >= count; }, 8000)); };
  auto settled = [&](auto done) {
    EXPECT_TRUE(nettest::run_until(
        [&] {
          CoreLock lock;
          return done();
        },
        8000));
  };

  {
    CoreLock lock;
    master->PollPushProxy();
    EXPECT_TRUE(master->poll_in_flight());
  }
  // The poll, then one answer: only the question with an identity has one.
  wait_for(2);
  settled([&] { return !master->poll_in_flight(); });
  std::vector<std::string> seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(PathOf(seen[0]), "POST /get_pending_requests.php");
  EXPECT_GT(seen[0].find(master->GetKeyText().c_str()), seen[0].find("\r\n\r\n"));
  EXPECT_EQ(FormField(seen[0], "invite"), master->GetKeyText().c_str());
  EXPECT_EQ(FormField(seen[0], "valid_till"), "2147483646");
  EXPECT_EQ(FormField(seen[0], "push_token"), "");
  EXPECT_EQ(FormField(seen[0], "platform"), "linux");
  EXPECT_EQ(PathOf(seen[1]), "POST /approve_request.php");
  EXPECT_EQ(FormField(seen[1], "invite"), master->GetKeyText().c_str());
  EXPECT_EQ(FormField(seen[1], "identity_id"), user(1)->GetId().c_str());
  EXPECT_EQ(FormField(seen[1], "m"), "access");
  EXPECT_EQ(FormField(seen[1], "status"), "approved");
  Vector<uint8_t> reply_bytes;
  hex_decode(FormField(seen[1], "reply").c_str(), reply_bytes);
  BencEntity reply;
  ASSERT_TRUE(reply.parse(reinterpret_cast<const char*>(reply_bytes.begin()),
                          reinterpret_cast<const char*>(reply_bytes.end())));
  EXPECT_EQ(Kind(reply), "key");
  EXPECT_EQ(used.granted_types, std::vector<int32_t>{3});
  // Not again within ten seconds of the answer.
  {
    CoreLock lock;
    master->PollPushProxy();
    EXPECT_FALSE(master->poll_in_flight());
  }

  // The invited side: a failed answer changes nothing but the time; the
  // proxy's reply brings the key.
  fail_next = true;
  {
    CoreLock lock;
    slave->RequestAccess();
    EXPECT_TRUE(slave->proxy_request_in_flight());
  }
  wait_for(3);
  settled([&] { return !slave->proxy_request_in_flight(); });
  EXPECT_EQ(slave->state(), SlaveInvite::kWaiting);
  seen = proxy.requests();
  EXPECT_EQ(PathOf(seen[2]), "POST /get_access.php");
  EXPECT_EQ(FormField(seen[2], "identity_id"), user(1)->GetId().c_str());
  EXPECT_EQ(FormField(seen[2], "master_peer"), "<none>");
  Vector<uint8_t> identity_bytes;
  hex_decode(FormField(seen[2], "identity").c_str(), identity_bytes);
  BencEntity identity;
  ASSERT_TRUE(identity.parse(reinterpret_cast<const char*>(identity_bytes.begin()),
                             reinterpret_cast<const char*>(identity_bytes.end())));
  EXPECT_FALSE(identity.find("private_keys"));
  EXPECT_EQ(UserIdentity(identity).GetId(), user(1)->GetId());
  {
    std::lock_guard<std::mutex> lock(for_invitee_mutex);
    for_invitee = std::string(reinterpret_cast<const char*>(reply_bytes.begin()), size_t(reply_bytes.size()));
  }
  {
    CoreLock lock;
    // Not again within ten seconds of the failed answer.
    slave->RequestAccess();
    EXPECT_FALSE(slave->proxy_request_in_flight());
  }
  auto again = std::make_shared<TestSlave>(master->GetKeyText(), user(1), folder->GetShareId(), 0, PeerID(), 0, nullptr,
                                           &heard, true);
  {
    CoreLock lock;
    again->RequestAccess();
  }
  wait_for(4);
  settled([&] { return !heard.events.empty(); });
  EXPECT_EQ(heard.events, std::vector<std::string>{"approved"});
  EXPECT_EQ(again->state(), SlaveInvite::kApproved);
  EXPECT_EQ(log.Count(master->GetKeyText().c_str()), 0);
  g_settings.invite_push_proxy_server = "";
}

}  // namespace
