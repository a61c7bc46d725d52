// Decisions on access requests across two devices of one user: a decision on
// one device becomes a request record of the folder (an owner's grant does
// not), the other device's undecided request takes it when the record
// arrives, and a request made after its arrival is decided at once; a
// record whose decision is no access type decides nothing.
#include <gtest/gtest.h>

#include "foundation/Clock.h"
#include "identity/AccessRequestController.h"
#include "tests/identity/master_folder_support.h"

namespace {

using namespace md_test;
using ident_test::user;
using RequestPtr = AccessRequestController::RequestPtr;

RequestPtr Ask(AccessRequestController& c, SyncFolder* folder, int who, const char* invite) {
  return c.Add(
      std::make_shared<AccessRequest>(folder, user(who), 3, 2, SockAddr::parse("10.0.0.9:4000"), qstring(invite)));
}

TEST(MasterFolderRequests, DecisionReachesTheOtherDevice) {
  FakeClock clock;
  const qstring key = SyncSecret::GenerateMaster();
  Device a(1, key), b(2, key);
  SyncFolder* on_a = a.AddFolder("Photos", 11);
  a.Start();
  b.Start();
  CoreLock lock;
  const char* invite = "CINVITEAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  MdFolderInfo* f = a.master->FindFolderInfo(11);
  ASSERT_NE(f, nullptr);
  MdInviteInfo i;
  i.key = invite;
  i.valid_till = seconds_clock() + 1000;
  i.invite.init_dict();
  f->AddInvite(i);
  // B knows the folder's record with its invitation, no request yet.
  ASSERT_TRUE(a.master->SaveFolders());
  Carry(a, b, "folders");
  ASSERT_TRUE(b.master->LoadFolders());
  ASSERT_NE(b.master->FindFolderInfo(11), nullptr);
  b.master->FindFolderInfo(11)->ClearDirtyWithChildren(true);

  {
    // On A the user approves one asker and makes another an owner; a
    // record with a decision that is no access type comes along.
    AccessRequestController requests;
    requests.SetListeners(&a.listeners);
    requests.SetGrantedPermissions(Ask(requests, on_a, 1, invite), 3);
    requests.SetGrantedPermissions(Ask(requests, on_a, 3, invite), 4);
    MdRequestInfo odd;
    odd.user_id = user(2)->GetId();
    odd.invite = invite;
    odd.permissions = 9;
    f->AddRequest(odd);
    ASSERT_NE(f->FindRequest(user(1)->GetId(), invite), nullptr);
    EXPECT_EQ(f->FindRequest(user(1)->GetId(), invite)->permissions, 3);
    EXPECT_EQ(f->FindRequest(user(3)->GetId(), invite), nullptr);
    ASSERT_TRUE(a.master->SaveFolders());
  }

  // The same people ask B, which learns of A's decisions afterwards.
  SyncFolder on_b((b.dir / "Photos").c_str(), nullptr, 0, 11);
  {
    AccessRequestController requests;
    requests.SetListeners(&b.listeners);
    RequestPtr first = Ask(requests, &on_b, 1, invite);
    RequestPtr odd = Ask(requests, &on_b, 2, invite);
    ASSERT_TRUE(first && odd);
    EXPECT_TRUE(first->undecided());
    Carry(a, b, "folders");
    ASSERT_TRUE(b.master->LoadFolders());
    EXPECT_EQ(first->granted(), 3);
    EXPECT_TRUE(odd->undecided());
  }
  {
    // A request made once the record is there is decided at once.
    AccessRequestController requests;
    requests.SetListeners(&b.listeners);
    RequestPtr again = Ask(requests, &on_b, 1, invite);
    EXPECT_EQ(again->granted(), 3);
    EXPECT_TRUE(Ask(requests, &on_b, 2, invite)->undecided());
  }
}

}  // namespace
