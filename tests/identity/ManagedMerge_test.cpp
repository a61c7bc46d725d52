// Two devices' signed access lists of one managed folder in a merge: lists
// that differ end with one hash before the trees are compared, a requester
// whose user holds no valid access gets no tree, and an entry signed by an
// authority after its revocation does not enter the other device's list.
#include <gtest/gtest.h>

#include "crypto/ManagedFolderKey.h"
#include "foundation/ErrorCodes.h"
#include "sync/SyncTcpReq.h"
#include "tests/identity/acl_fixture.h"
#include "tests/sync/merge_support.h"

namespace {

using namespace acl_test;
using namespace merge_test;

TEST(ManagedMerge, AccessListsMeetBeforeTheTrees) {
  struct Row {
    const char* what;
    int requester_user;
    bool revoked_signer;  // the responder revoked user 1's authority first
    int32_t responder_code;
  };
  const Row rows[] = {
      {"two different lists end with one hash", 1, false, 0},
      {"a requester whose user has no access", 3, false, SE_MC_INVALID_ACL},
      // The responder refuses the requester's batch and the merge ends.
      {"an entry signed after its authority's revocation", 1, true, SE_MC_INVALID_ACL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    act_as_device(1);
    Folder folder;
    // User 1 is an owner on both devices.
    auto user1_cert = make_authority_cert(*folder.root, *user(1), 5);
    auto user1_authority = std::make_shared<AuthorityACLEntry>(user1_cert, *folder.root, 0);
    folder.acl->AddEntry(user1_authority);
    std::shared_ptr<FolderACL> requester_acl(folder.acl->Copy());
    std::shared_ptr<FolderACL> responder_acl(folder.acl->Copy());
    // Each side changed something the other has not seen.
    act_as_device(2);
    requester_acl->AddEntry(std::make_shared<AccessACLEntry>(public_of(*user(2)), *user1_cert, 0));
    act_as_device(3);
    responder_acl->AddEntry(std::make_shared<WriteACLEntry>(*user(1), *folder.root));
    if (row.revoked_signer) {
      auto target = std::dynamic_pointer_cast<AuthorityACLEntry>(responder_acl->GetEntry(user1_cert->GetSubjectId()));
      ASSERT_NE(target, nullptr);
      // Revoked before user 2's entry was signed: no surviving signature.
      ASSERT_TRUE(target->Revoke(*folder.root, {}, 1));
    }
    ASSERT_NE(ACLTable::Key(requester_acl->GetHash()), ACLTable::Key(responder_acl->GetHash()));

    auto key = std::make_shared<ManagedFolderKey>(user(0), folder.root, make_access_cert(*folder.root, *user(0)));
    SyncFileEntryTree q{qstring(kRoot)}, r{qstring(kRoot)};
    uint8_t zero[20] = {};
    BackToBack b(q, r, key, key);
    b.requester = std::make_unique<SyncFolderMergeController>(&q, false, SyncFolderMergeController::kRequester, key,
                                                              qstring(kRoot), true, zero, 0x02000000, PeerID(zero),
                                                              requester_acl);
    b.responder = std::make_unique<SyncFolderMergeController>(&r, false, SyncFolderMergeController::kResponder, key,
                                                              qstring(kRoot), true, zero, 0x02000000, PeerID(zero),
                                                              responder_acl);
    SyncTcpReq request;
    request.SetRemoteUserId(user(row.requester_user)->GetIdBytes());
    b.requester_request = b.responder_request = &request;
    Outcome o = b.Run();
    EXPECT_EQ(b.responder->GetErrorCode(), row.responder_code) << o.Flow();
    EXPECT_EQ(b.requester->IsAccessListMerged(), !row.revoked_signer) << o.Flow();
    // The responder's write entry reached the requester in every case.
    EXPECT_NE(requester_acl->FindValidWriteEntryForUser(user(1)->GetIdBytes()), nullptr);
    bool user2_at_responder = responder_acl->FindAccessEntry(user(2)->GetIdBytes()) != nullptr;
    EXPECT_EQ(user2_at_responder, !row.revoked_signer);
    if (!row.revoked_signer) {
      EXPECT_EQ(ACLTable::Key(requester_acl->GetHash()), ACLTable::Key(responder_acl->GetHash()));
      EXPECT_FALSE(o.requester_failed);
    }
    EXPECT_EQ(o.responder_failed, row.responder_code != 0);
  }
}

}  // namespace
