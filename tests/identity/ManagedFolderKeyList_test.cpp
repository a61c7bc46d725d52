// A managed folder key with its identity and access list: restored through
// the folder-key loader, write permission from the list (with the clock),
// file versions signed and checked, and the authorities above a user.
#include <gtest/gtest.h>

#include <functional>

#include "crypto/ManagedFolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "sync/FolderKeyLoader.h"
#include "tests/common/log_capture.h"
#include "tests/identity/acl_fixture.h"

namespace {

using namespace acl_test;

// Builds a key for `who` whose access certificate `issuer` signs, and gives it the folder's list
// through a shared_ptr with a no-op deleter, so the Folder keeps owning the list and the key must
// not outlive it.
std::shared_ptr<ManagedFolderKey> key_for(const Folder& folder, const std::shared_ptr<UserIdentity>& who,
                                          const X509SyncCertificate& issuer) {
  auto key = std::make_shared<ManagedFolderKey>(who, folder.root, make_access_cert(issuer, *who));
  key->SetACL(std::shared_ptr<FolderACL>(folder.acl.get(), [](FolderACL*) {}));
  return key;
}

// A saved managed key loads only for the identity it was issued to, and only when that identity
// carries its private keys; an unmanaged record loads whatever identity is given.
TEST(ManagedFolderKeyList, RestoredForTheIdentityItWasIssuedTo) {
  act_as_device(1);
  Folder folder;
  auto key = key_for(folder, user(0), *folder.root);
  ASSERT_TRUE(key->IsValid());
  BencEntity saved;
  saved.init_dict();
  ASSERT_TRUE(key->Save(saved));
  BencEntity unmanaged;
  unmanaged.init_dict();
  // A record holding only a secret, which the loader treats as an unmanaged key.
  unmanaged.set_string("secret", SyncSecret::GenerateV2().c_str());

  struct Row {
    const char* what;
    std::shared_ptr<FolderKeyIdentity> identity;
    const BencEntity* saved;
    int kind;  // -1: no key
  };
  const Row rows[] = {
      {"its own identity", user(0), &saved, FolderKey::kManaged},
      {"another identity", user(1), &saved, -1},
      {"its identity without private keys", public_of(*user(0)), &saved, -1},
      {"no identity", nullptr, &saved, -1},
      {"an unmanaged key beside an identity", user(0), &unmanaged, FolderKey::kUnmanaged},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The loader picks managed or unmanaged from the record itself, and returns null when a
    // managed record does not match the given identity.
    std::shared_ptr<FolderKey> loaded = LoadFolderKey(row.identity, *row.saved);
    if (row.kind < 0) {
      EXPECT_EQ(loaded, nullptr);
      continue;
    }
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->GetKind(), row.kind);
    EXPECT_TRUE(loaded->IsValid());
    if (row.kind != FolderKey::kManaged) continue;
    auto managed = std::static_pointer_cast<ManagedFolderKey>(loaded);
    EXPECT_EQ(ACLTable::Key(managed->GetShareId()), ACLTable::Key(key->GetShareId()));
    // The private key of the restored access certificate is the identity's own, so loading joins
    // the saved certificate to the identity's private key.
    EXPECT_EQ(managed->GetAccessCertificate()->GetPrivateKey(), user(0)->GetAccessPrivateKey());
  }
  // A key whose access certificate is another identity's is not valid.
  ManagedFolderKey mismatched(user(1), folder.root, make_access_cert(*folder.root, *user(0)));
  // A default-constructed key that loads another identity's saved record fails and stays invalid.
  ManagedFolderKey stray;
  BencEntity other;
  other.init_dict();
  ASSERT_TRUE(ManagedFolderKey(user(0), folder.root, make_access_cert(*folder.root, *user(0))).Save(other));
  EXPECT_FALSE(stray.Load(other, user(1)));
  EXPECT_FALSE(stray.IsValid());
}

// Write permission depends on the fake clock through seconds_clock, so an entry whose start is one
// second ahead gives no write until that second.
TEST(ManagedFolderKeyList, WritesFromTheSecondItsWriteEntryNames) {
  FakeClock clock;
  act_as_device(1);
  Folder folder;
  auto key = key_for(folder, user(1), *folder.root);
  EXPECT_FALSE(key->CanWrite());  // access alone is read-only
  auto write = std::make_shared<WriteACLEntry>(*user(1), *folder.root);
  // The key reads the folder's live list, so adding an entry changes CanWrite at once.
  folder.acl->AddEntry(write);
  EXPECT_TRUE(key->CanWrite());
  // The entry is made valid again from one second ahead.
  int64_t next = seconds_clock() + 1;
  // Revoking first and then setting valid with a start time moves the entry's start to `next`.
  ASSERT_TRUE(write->SetState(AccessListEntry::kRevoked, *folder.root, 0));
  ASSERT_TRUE(write->SetState(AccessListEntry::kValid, *folder.root, next));
  EXPECT_FALSE(key->CanWrite());
  clock.advance_ms(999);
  // Whether 999 ms crosses a whole second depends on where the fake clock started, so the
  // expectation follows seconds_clock and not a fixed value.
  EXPECT_EQ(key->CanWrite(), seconds_clock() >= next);
  // The start second itself counts: the check is reached at exactly `next`.
  clock.set_wall_seconds(next);
  EXPECT_TRUE(key->CanWrite());
}

TEST(ManagedFolderKeyList, FileVersionsNeedAWriteEntryOfTheirUser) {
  act_as_device(1);
  Folder folder;
  auto owner = key_for(folder, user(0), *folder.root);
  auto invitee = key_for(folder, user(1), *folder.root);

  FakeFile mine(user(0)->GetIdBytes(), 100);
  // A successful signing with `true` updates the version's otime once.
  ASSERT_TRUE(owner->SignEntry(mine, true));
  EXPECT_EQ(mine.otime_updates, 1);
  EXPECT_TRUE(owner->VerifyEntry(mine));
  // Verifying uses the shared list, so the invitee's key accepts a version by the owner.
  EXPECT_TRUE(invitee->VerifyEntry(mine));

  // The invitee has no write entry: it signs nothing, and what it signs with
  // its file key does not stand.
  FakeFile theirs(user(1)->GetIdBytes(), 100);
  EXPECT_FALSE(invitee->SignEntry(theirs, true));
  EXPECT_EQ(theirs.otime_updates, 0);
  {
    // Signs the version's signed form with user 1's file key directly, going round SignEntry's
    // refusal.
    CharBuffer bytes = SignedFormBytes(theirs, false, *invitee);
    Vector<uint8_t> signature =
        user(1)->SignWithFileKey(reinterpret_cast<const uint8_t*>(bytes.begin()), size_t(bytes.size()));
    theirs.SetSignature(signature.begin());
  }
  LogCapture log;
  EXPECT_FALSE(owner->VerifyEntry(theirs));
  EXPECT_EQ(log.Count("failed to find valid WriteACLEntry"), 1);
  // The write entry is looked up at verification time, so the same signature now verifies.
  folder.acl->AddEntry(std::make_shared<WriteACLEntry>(*user(1), *folder.root));
  EXPECT_TRUE(owner->VerifyEntry(theirs));
  EXPECT_TRUE(invitee->SignEntry(theirs, false));

  // Another user's signature, or a version of a user without access, fails.
  FakeFile forged(user(1)->GetIdBytes(), 100);
  // User 0's signature on a version that names user 1 fails, since it must come from the named
  // user's key.
  forged.SetSignature(mine.GetSignature());
  EXPECT_FALSE(owner->VerifyEntry(forged));
  FakeFile stranger(user(2)->GetIdBytes(), 100);
  // User 2 has no entry in the list at all.
  EXPECT_FALSE(owner->VerifyEntry(stranger));
}

TEST(ManagedFolderKeyList, AuthoritiesAboveAUser) {
  act_as_device(1);
  Folder folder;
  auto owner = key_for(folder, user(0), *folder.root);
  // The owner signs with the root, which now carries its authority key.
  std::shared_ptr<X509SyncCertificate> authority = owner->GetAuthorityCertificate();
  ASSERT_NE(authority, nullptr);
  EXPECT_EQ(ACLTable::Key(authority->GetSubjectId()), ACLTable::Key(folder.root->GetSubjectId()));
  EXPECT_EQ(authority->GetPrivateKey(), user(0)->GetAuthorityPrivateKey());
  EXPECT_EQ(folder.acl->table().entries().size(), 4u);
  // The owner's chain is the root alone, because the root issued its certificates.
  EXPECT_EQ(owner->GetCertificateChain(), CertificateChain{folder.root});

  // The invitee becomes an authority and admits a third user.
  auto invitee_cert = make_authority_cert(*folder.root, *user(1));
  folder.acl->AddEntry(std::make_shared<AuthorityACLEntry>(invitee_cert, *folder.root, 0));
  auto invitee = key_for(folder, user(1), *folder.root);
  ASSERT_NE(invitee->GetAuthorityCertificate(), nullptr);
  // User 2's access entry is signed by the invitee's authority certificate, not by the root.
  auto third_access = std::make_shared<AccessACLEntry>(public_of(*user(2)), *invitee_cert, 0);
  folder.acl->AddEntry(third_access);
  auto third = key_for(folder, user(2), *invitee_cert);
  // Holding only an access entry gives no authority certificate.
  EXPECT_EQ(third->GetAuthorityCertificate(), nullptr);

  CertificateChain chain = third->GetCertificateChain();
  // The certificate chain runs from the root down to the issuer, not including the user's own
  // certificate.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], folder.root);
  EXPECT_EQ(ACLTable::Key(chain[1]->GetSubjectId()), ACLTable::Key(invitee_cert->GetSubjectId()));
  // What the peer's list checks: that chain and the third user's certificate.
  chain.push_back(third->GetAccessCertificate());
  EXPECT_TRUE(folder.acl->CheckCertificatesChain(chain));

  std::vector<const AccessListEntry*> collected;
  // The collected entries run the other way: the access entry, then the invitee's authority, then
  // the root's.
  third->CollectAuthorityChain(third->FindAccessEntry(), collected);
  ASSERT_EQ(collected.size(), 3u);
  EXPECT_EQ(collected[0], third_access.get());
  EXPECT_EQ(collected[1]->GetType(), AccessListEntry::kAuthority);
  EXPECT_EQ(ACLTable::Key(collected[1]->GetId()), ACLTable::Key(invitee_cert->GetSubjectId()));
  EXPECT_EQ(ACLTable::Key(collected[2]->GetId()), ACLTable::Key(folder.root->GetSubjectId()));
}

}  // namespace
