// Users of a managed folder: the access type each view shows, the owner's
// changes of another user's access (which entries are revoked, restored or
// added), refusals that change and tell nothing, who the change event names,
// and views kept while the list replaces the entries they hold.
#include "identity/FolderUsers.h"

#include <gtest/gtest.h>

#include "crypto/ManagedFolderKey.h"
#include "tests/common/log_capture.h"
#include "tests/identity/acl_fixture.h"

namespace {

using namespace acl_test;

struct Told {
  Vector<uint8_t> user;
  int type;
};

// A managed folder of user 0 (owner) with user 1 read-only; controllers are
// made for one identity, and every change they report is recorded.
struct UsersFixture {
  Folder folder;
  std::shared_ptr<FolderACL> acl{folder.acl.get(), [](FolderACL*) {}};
  std::vector<Told> told;

  std::shared_ptr<FolderUsersController> As(int who) {
    auto key = std::make_shared<ManagedFolderKey>(user(who), folder.root, make_access_cert(*folder.root, *user(who)));
    key->SetACL(acl);
    return std::make_shared<FolderUsersController>(key, acl, [this](const std::shared_ptr<FolderUser>& u, int type) {
      told.push_back({u->GetId(), type});
    });
  }
  int TypeOf(int who) { return As(0)->FindUser(user(who)->GetIdBytes())->GetAccessType(); }
  int Count(int kind, int who, int state = -1) {
    int n = 0;
    for (const auto& [id, entry] : acl->table().entries())
      if (entry->GetType() == kind && ACLTable::Key(entry->GetUserId()) == ACLTable::Key(user(who)->GetIdBytes()) &&
          (state < 0 || entry->GetState() == state))
        n++;
    return n;
  }
  bool Set(int who, int type) {
    auto users = As(0);
    return users->SetUserAccessType(users->FindUser(user(who)->GetId().c_str()), type);
  }
};

TEST(FolderUsers, AccessTypesAndTheOwnersChanges) {
  act_as_device(1);
  struct Row {
    const char* what;
    std::vector<int> before;  // types set first
    int asked;
    bool answer;
    int type_after;
    int writes, valid_writes, authorities, valid_authorities;
  };
  const Row rows[] = {
      {"read-only raised to read-write", {}, 3, true, 3, 1, 1, 0, 0},
      {"read-write asked again", {3}, 3, false, 3, 1, 1, 0, 0},
      {"raised to owner adds one write and one authority", {}, 4, true, 4, 1, 1, 1, 1},
      {"owner again", {4}, 4, false, 4, 1, 1, 1, 1},
      {"owner demoted to read-only", {4}, 2, true, 2, 1, 0, 1, 0},
      {"read-write to none", {3}, 1, true, 1, 1, 0, 0, 0},
      {"revoked access raised to read-write", {1}, 3, true, 3, 1, 1, 0, 0},
      {"revoked write: read-only, then a fresh write entry", {3, 2}, 3, true, 3, 2, 1, 0, 0},
      {"type 0 changes nothing", {}, 0, false, 2, 0, 0, 0, 0},
      {"type 5 changes nothing", {3}, 5, false, 3, 1, 1, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    UsersFixture f;
    for (int type : row.before) ASSERT_TRUE(f.Set(1, type));
    f.told.clear();
    Vector<uint8_t> hash = f.acl->GetHash();
    LogCapture log;
    EXPECT_EQ(f.Set(1, row.asked), row.answer);
    EXPECT_EQ(f.TypeOf(1), row.type_after);
    EXPECT_EQ(f.Count(AccessListEntry::kWrite, 1), row.writes);
    EXPECT_EQ(f.Count(AccessListEntry::kWrite, 1, AccessListEntry::kValid), row.valid_writes);
    EXPECT_EQ(f.Count(AccessListEntry::kAuthority, 1), row.authorities);
    EXPECT_EQ(f.Count(AccessListEntry::kAuthority, 1, AccessListEntry::kValid), row.valid_authorities);
    EXPECT_EQ(f.Count(AccessListEntry::kAccess, 1, AccessListEntry::kValid), row.type_after == 1 ? 0 : 1);
    EXPECT_EQ(log.Count("settings permissions " + std::to_string(row.asked)), 1);
    if (!row.answer) {
      EXPECT_TRUE(f.told.empty());
      EXPECT_EQ(ACLTable::Key(f.acl->GetHash()), ACLTable::Key(hash));
      continue;
    }
    // The event names the user whose access changed, not the owner.
    ASSERT_EQ(f.told.size(), 1u);
    EXPECT_EQ(ACLTable::Key(f.told[0].user), ACLTable::Key(user(1)->GetIdBytes()));
    EXPECT_EQ(f.told[0].type, row.asked);
    EXPECT_NE(ACLTable::Key(f.acl->GetHash()), ACLTable::Key(hash));
    // Whatever changed still verifies against the root.
    EXPECT_TRUE(f.acl->Verify(nullptr));
  }
}

TEST(FolderUsers, OwnersAndTheirSignatures) {
  act_as_device(1);
  UsersFixture f;
  EXPECT_TRUE(f.As(0)->IsOwner());
  EXPECT_EQ(f.As(0)->GetUsers().size(), 2u);
  EXPECT_EQ(f.As(0)->FindUser("not base32 of anyone"), nullptr);

  // A user who is no owner changes nothing.
  auto invitee = f.As(1);
  EXPECT_FALSE(invitee->IsOwner());
  EXPECT_EQ(invitee->GetOwnUser()->GetAccessType(), FolderUser::kReadOnly);
  {
    LogCapture log;
    EXPECT_FALSE(invitee->SetUserAccessType(invitee->FindUser(user(0)->GetIdBytes()), 2));
    EXPECT_EQ(log.Count("SetUserAccessType - not an owner"), 1);
    EXPECT_TRUE(f.told.empty());
  }

  // Raised to owner, user 1 admits user 2; demoted again, what it signed
  // stands through its authority's surviving signatures.
  ASSERT_TRUE(f.Set(1, 4));
  auto promoted = f.As(1);
  ASSERT_TRUE(promoted->IsOwner());
  auto signer = promoted->GetOwnUser()->authority()->GetCertificate();
  signer->SetPrivateKey(user(1)->GetAuthorityPrivateKey());
  f.acl->AddEntry(std::make_shared<AccessACLEntry>(public_of(*user(2)), *signer, 0));
  ASSERT_TRUE(f.Set(2, 3));
  ASSERT_TRUE(f.Set(1, 2));
  EXPECT_TRUE(f.acl->Verify(nullptr));
  EXPECT_EQ(f.TypeOf(2), FolderUser::kReadWrite);
  EXPECT_EQ(f.TypeOf(1), FolderUser::kReadOnly);
  EXPECT_FALSE(f.As(1)->IsOwner());
}

// A view made before the list replaced its entries (as a merge does) acts
// on the entries the list holds now, and the old ones stay alive for it.
TEST(FolderUsers, ViewsKeptAcrossAReplacement) {
  act_as_device(1);
  UsersFixture f;
  auto users = f.As(0);
  std::shared_ptr<FolderUser> view = users->FindUser(user(1)->GetIdBytes());
  std::shared_ptr<AccessACLEntry> old_access = view->access();
  f.acl->AddEntry(old_access->Clone());
  ASSERT_NE(f.acl->GetEntry(old_access->GetId()), old_access);

  ASSERT_TRUE(users->SetUserAccessType(view, FolderUser::kNone));
  EXPECT_EQ(f.acl->GetEntry(old_access->GetId())->GetState(), AccessListEntry::kRevoked);
  EXPECT_EQ(f.TypeOf(1), FolderUser::kNone);
  EXPECT_EQ(old_access->GetState(), AccessListEntry::kValid);
}

}  // namespace
