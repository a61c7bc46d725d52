// Access requests and their list: who is granted at creation, equal requests
// added once, decisions by identity across invitations, the identity
// database and statistics on a decision, removal with a folder or an
// invitation, the stored form read back (also with a folder gone and broken
// entries), and the caps on undecided requests (per invitation and by age).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "foundation/SyncSerializer.h"
#include "identity/AccessRequestController.h"
#include "identity/IdentityDB.h"
#include "runtime/CoreLock.h"
#include "runtime/StateSaveRequest.h"
#include "runtime/settings.h"
#include "sync/FolderRegistry.h"
#include "sync/SyncFolder.h"
#include "tests/identity/test_identities.h"

namespace {

using ident_test::stored;
using ident_test::user;
using RequestPtr = AccessRequestController::RequestPtr;

// Events as "<listener>:<event>:<user name>", in the order heard.
struct Recorder : SyncCoreListener {
  Recorder(std::vector<std::string>* log, const char* name) : log(log), name(name) {}
  void Note(const char* event, const std::shared_ptr<AccessRequest>& r) {
    log->push_back(name + ":" + event + ":" + r->identity()->GetUserName().c_str());
  }
  void OnNewAccessRequest(const std::shared_ptr<AccessRequest>& r) override { Note("new", r); }
  void OnAccessRequestDeleted(const std::shared_ptr<AccessRequest>& r) override { Note("deleted", r); }
  void OnRequestStateChanged(const std::shared_ptr<AccessRequest>& r) override { Note("changed", r); }
  std::vector<std::string>* log;
  std::string name;
};

IdentityDB* g_db = nullptr;
std::vector<std::pair<std::string, bool>> g_decisions;

class AccessRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    g_db = &db;
    g_decisions.clear();
    SetAccessRequestServices(
        {[] { return g_db; },
         [](const qstring& invite, bool approved) { g_decisions.emplace_back(invite.c_str(), approved); }});
    saved_cap = g_settings.max_pending_access_requests;
    saved_ttl = g_settings.pending_access_request_ttl;
    for (uint64_t id : {1, 2}) {
      auto* f = new SyncFolder(("/nowhere/" + std::to_string(id)).c_str(),
                               CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()), 0, id);
      folders.push_back(f);
      FolderRegistry::Instance().Add(f);
    }
    listeners.Add(&first, "first");
    listeners.Add(&second, "second");
    controller.SetListeners(&listeners);
    TakeStateSaveRequest();
  }
  void TearDown() override {
    for (SyncFolder* f : folders) {
      FolderRegistry::Instance().Remove(f);
      delete f;
    }
    g_settings.max_pending_access_requests = saved_cap;
    g_settings.pending_access_request_ttl = saved_ttl;
    SetAccessRequestServices({});
    g_db = nullptr;
  }

  RequestPtr Make(int who, const char* invite, int32_t ask = 2, int folder = 0, int32_t requested = 3) {
    return std::make_shared<AccessRequest>(folders[folder], user(who), requested, ask,
                                           SockAddr::from_ip4(0x0A000002, 3000), invite);
  }
  RequestPtr Add(int who, const char* invite, int32_t ask = 2, int folder = 0) {
    return controller.Add(Make(who, invite, ask, folder));
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const RequestPtr& r : controller.GetRequests())
      names.push_back(std::string(r->identity()->GetUserName().c_str()) + (r->folder() ? "" : "(no folder)"));
    return names;
  }
  // The stored list as the state file carries it.
  BencEntity Stored() const {
    SyncSerializer out;
    out.WriteRaw("d");
    controller.Save(out);
    out.WriteRaw("e");
    BencEntity dict;
    EXPECT_TRUE(dict.parse(out.data(), out.data() + out.length()));
    return dict;
  }

  CoreLock lock;
  IdentityDB db;
  std::vector<SyncFolder*> folders;
  std::vector<std::string> log;
  Recorder first{&log, "first"}, second{&log, "second"};
  ListenerRegistry<SyncCoreListener> listeners;
  AccessRequestController controller;
  int32_t saved_cap = 0, saved_ttl = 0;
};

TEST_F(AccessRequests, GrantAtCreationTable) {
  struct Row {
    int32_t ask;
    bool in_db, trusted, have_db;
    int32_t granted;
  } rows[] = {
      {0, false, false, true, 3}, {0, false, false, false, 3},  // no approval asked: granted at once
      {1, true, true, true, 3},                                 // a trusted identity is granted
      {1, true, false, true, 0},  {1, false, false, true, 0},   // known but untrusted, or unknown
      {1, true, true, false, 0},                                // no identity database
      {2, true, true, true, 0},   {-1, true, true, true, 0},    // always asks
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "ask " << row.ask << " in_db " << row.in_db << " trusted " << row.trusted
                                    << " have_db " << row.have_db);
    IdentityDB fresh;
    if (row.in_db) fresh.AddIdentity(user(1), row.trusted);
    g_db = row.have_db ? &fresh : nullptr;
    RequestPtr r = Make(1, "Cinvite", row.ask);
    EXPECT_EQ(r->granted(), row.granted);
    EXPECT_TRUE(r->new_request());
    EXPECT_LE(std::abs(r->req_time() - seconds_clock()), 1);
    // A grant at creation is no decision: nothing reported, nobody trusted.
    EXPECT_TRUE(g_decisions.empty());
    EXPECT_EQ(fresh.FindIdentity(user(1)->GetIdBytes(), true) != nullptr, row.in_db && row.trusted);
  }
}

TEST_F(AccessRequests, EqualRequestsAddedOnce) {
  RequestPtr a = Add(1, "Cone");
  ASSERT_TRUE(a);
  EXPECT_TRUE(TakeStateSaveRequest());
  // The same identity (another object of it), folder and invitation.
  auto again = std::make_shared<AccessRequest>(folders[0], std::make_shared<UserIdentity>(stored(*user(1), false)), 3,
                                               2, SockAddr(), qstring("Cone"));
  EXPECT_EQ(controller.Add(again), a);
  EXPECT_FALSE(TakeStateSaveRequest());
  // Another invitation, another folder, another identity: new requests.
  EXPECT_NE(Add(1, "Ctwo"), a);
  EXPECT_NE(Add(1, "Cone", 2, 1), a);
  EXPECT_NE(Add(2, "Cone"), a);
  EXPECT_EQ(controller.GetRequests().size(), 4u);
  EXPECT_EQ(log, (std::vector<std::string>{"first:new:invitee", "second:new:invitee", "first:new:invitee",
                                           "second:new:invitee", "first:new:invitee", "second:new:invitee",
                                           "first:new:third", "second:new:third"}));
  EXPECT_EQ(controller.GetPendingCount(), 4);
}

TEST_F(AccessRequests, UpdateStatusDecidesEveryInvitationOfTheFolder) {
  RequestPtr one = Add(1, "Cone"), two = Add(1, "Ctwo"), other_folder = Add(1, "Cone", 2, 1),
             other_user = Add(2, "Cone");
  log.clear();
  TakeStateSaveRequest();
  EXPECT_EQ(controller.UpdateRequestStatus(folders[0], user(1)->GetIdBytes(), 2), 2);
  EXPECT_TRUE(TakeStateSaveRequest());
  EXPECT_EQ(one->granted(), 2);
  EXPECT_EQ(two->granted(), 2);
  EXPECT_EQ(other_folder->granted(), 0);
  EXPECT_EQ(other_user->granted(), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"first:changed:invitee", "second:changed:invitee", "first:changed:invitee",
                                           "second:changed:invitee"}));
  // An identity or folder without requests matches nothing.
  EXPECT_EQ(controller.UpdateRequestStatus(folders[0], user(3)->GetIdBytes(), 2), 0);
  EXPECT_EQ(controller.UpdateRequestStatus(nullptr, user(1)->GetIdBytes(), 2), 0);
  EXPECT_EQ(controller.UpdateRequestStatus(folders[0], Vector<uint8_t>(), 2), 0);
  EXPECT_EQ(controller.GetPendingCount(), 2);
}

TEST_F(AccessRequests, DecisionTrustsOnlyOnApproval) {
  struct Row {
    int32_t value;
    bool trusted_after;
  } rows[] = {{0, false}, {1, false}, {2, true}, {3, true}, {5, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    IdentityDB fresh;
    g_db = &fresh;
    g_decisions.clear();
    RequestPtr r = Make(1, "Cinvite");
    controller.SetGrantedPermissions(r, row.value);
    EXPECT_EQ(r->granted(), row.value);
    EXPECT_EQ(fresh.FindIdentity(user(1)->GetIdBytes(), true) != nullptr, row.trusted_after);
    ASSERT_EQ(g_decisions.size(), 1u);
    EXPECT_EQ(g_decisions[0], std::make_pair(std::string("Cinvite"), row.trusted_after));
  }
  // Without an identity database an approval still counts.
  g_db = nullptr;
  RequestPtr r = Make(1, "Cinvite");
  controller.SetGrantedPermissions(r, 3);
  EXPECT_EQ(r->granted(), 3);
}

TEST_F(AccessRequests, RemovalWithFolderAndInvitation) {
  Add(1, "Cone");
  controller.UpdateRequestStatus(folders[0], user(1)->GetIdBytes(), 1);  // decided
  Add(2, "Cone");
  Add(3, "Cone");
  Add(2, "Ctwo");
  Add(1, "Cone", 2, 1);
  log.clear();

  // Only undecided requests of the invitation go; each listener hears of
  // each, in list order.
  controller.RemoveByInvite(qstring("Cone"));
  EXPECT_EQ(log, (std::vector<std::string>{"first:deleted:third", "first:deleted:fourth", "first:deleted:invitee",
                                           "second:deleted:third", "second:deleted:fourth", "second:deleted:invitee"}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"invitee", "third"}));
  log.clear();

  // A removed folder: the decided request stays without it, the undecided
  // one goes, silently.
  controller.RemoveFolderRequests(folders[0]);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(Names(), (std::vector<std::string>{"invitee(no folder)"}));
  // A request without a folder matches no folder's operations.
  EXPECT_EQ(controller.UpdateRequestStatus(folders[0], user(1)->GetIdBytes(), 3), 0);
}

TEST_F(AccessRequests, StoredFormRoundTrip) {
  RequestPtr a = Add(1, "Cone");
  RequestPtr b = controller.Add(std::make_shared<AccessRequest>(
      folders[1], user(2), 2, 0, SockAddr::parse("[2001:db8::7]:4000"), qstring("Ctwo")));
  b->ClearNewRequest();
  controller.SetGrantedPermissions(a, 1);
  BencEntity dict = Stored();
  BencEntity* list = dict.get_list("access_requests");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->list_size(), 2);
  size_t addr_length = 0;
  list->list_get_dict(1)->get_bytes("addr", &addr_length);
  EXPECT_EQ(addr_length, 18u);

  AccessRequestController loaded;
  loaded.Load(list);
  ASSERT_EQ(loaded.GetRequests().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const AccessRequest& was = *controller.GetRequests()[i];
    const AccessRequest& now = *loaded.GetRequests()[i];
    SCOPED_TRACE(i);
    EXPECT_TRUE(now == was);
    EXPECT_EQ(now.folder(), was.folder());
    EXPECT_EQ(now.requested(), was.requested());
    EXPECT_EQ(now.granted(), was.granted());
    EXPECT_EQ(now.req_time(), was.req_time());
    EXPECT_EQ(now.addr(), was.addr());
    EXPECT_EQ(now.new_request(), was.new_request());
  }

  // Once the folder is gone the request loads without one; broken entries
  // are dropped, the rest kept in order.
  FolderRegistry::Instance().Remove(folders[1]);
  BencEntity* no_identity = list->list_append_dict();
  no_identity->set_int("requested_permissions", 3);
  BencEntity* invalid_identity = list->list_append_dict();
  invalid_identity->set_int("requested_permissions", 3);
  invalid_identity->set_dict("identity")->set_string("name", "nobody");
  BencEntity nothing_asked;
  nothing_asked.copy_from(*list->list_at(0));
  nothing_asked.erase("requested_permissions");
  nothing_asked.set_int("requested_permissions", 0);
  list->list_append(nothing_asked);
  list->list_append_string("x");
  loaded.Load(list);
  ASSERT_EQ(loaded.GetRequests().size(), 2u);
  EXPECT_EQ(loaded.GetRequests()[0]->folder(), folders[0]);
  EXPECT_EQ(loaded.GetRequests()[1]->folder(), nullptr);
  EXPECT_EQ(loaded.GetRequests()[1]->granted(), 2);
  FolderRegistry::Instance().Add(folders[1]);

  // A value that is no list: nothing.
  loaded.Load(nullptr);
  EXPECT_TRUE(loaded.GetRequests().empty());
  loaded.Load(list->list_at(list->list_size() - 1));
  EXPECT_TRUE(loaded.GetRequests().empty());
}

TEST_F(AccessRequests, UndecidedCappedPerInvitation) {
  g_settings.max_pending_access_requests = 2;
  ASSERT_TRUE(Add(1, "Cone"));
  ASSERT_TRUE(Add(2, "Cone"));
  log.clear();
  EXPECT_EQ(Add(3, "Cone"), nullptr);
  EXPECT_TRUE(log.empty());
  // A listed request is still found, a request granted at once still
  // taken, and another invitation has room of its own.
  EXPECT_TRUE(Add(1, "Cone"));
  EXPECT_TRUE(Add(3, "Cone", 0));
  EXPECT_TRUE(Add(3, "Ctwo"));
  // A decision makes room.
  controller.UpdateRequestStatus(folders[0], user(1)->GetIdBytes(), 1);
  EXPECT_TRUE(Add(0, "Cone"));
  // 0 is no cap.
  g_settings.max_pending_access_requests = 0;
  EXPECT_TRUE(Add(3, "Cone", 2, 1));
  EXPECT_EQ(controller.GetPendingCount(), 4);
}

TEST_F(AccessRequests, UndecidedExpire) {
  FakeClock clock;
  g_settings.pending_access_request_ttl = 100;
  Add(1, "Cone");
  Add(2, "Cone", 0);  // decided: stays for good
  clock.advance_seconds(50);
  Add(3, "Ctwo");
  controller.ExpireUndecided(seconds_clock());
  EXPECT_EQ(controller.GetRequests().size(), 3u);
  log.clear();
  TakeStateSaveRequest();
  clock.advance_seconds(50);
  controller.ExpireUndecided(seconds_clock());
  EXPECT_EQ(Names(), (std::vector<std::string>{"third", "fourth"}));
  EXPECT_EQ(log, (std::vector<std::string>{"first:deleted:invitee", "second:deleted:invitee"}));
  EXPECT_TRUE(TakeStateSaveRequest());

  // A stored undecided request past its lifetime is not loaded.
  BencEntity dict = Stored();
  clock.advance_seconds(50);
  AccessRequestController loaded;
  loaded.Load(dict.find("access_requests"));
  ASSERT_EQ(loaded.GetRequests().size(), 1u);
  EXPECT_EQ(loaded.GetRequests()[0]->granted(), 3);
  // 0 keeps them until decided.
  g_settings.pending_access_request_ttl = 0;
  loaded.Load(dict.find("access_requests"));
  EXPECT_EQ(loaded.GetRequests().size(), 2u);
}

}  // namespace
