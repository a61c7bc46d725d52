// A managed folder's access list: two lists of one folder exchanging their
// entries, the merge's refusals, certificate chains from real OpenSSL
// certificates, and chain checks on another thread while the list changes.
#include "identity/FolderACL.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "foundation/Clock.h"
#include "tests/common/log_capture.h"
#include "tests/identity/acl_fixture.h"

namespace {

using namespace acl_test;

std::string hash_of(const FolderACL& acl) {
  Vector<uint8_t> h = acl.GetHash();
  return std::string(reinterpret_cast<const char*>(h.begin()), size_t(h.size()));
}

// What a merge does for `to` against `from`: compare nodes, fetch what
// differs, hand back what `from` lacks and the newer local versions.
bool pull(FolderACL& to, FolderACL& from) {
  BencEntity nodes;
  from.GetNodes(nodes);
  std::vector<Vector<uint8_t>> wanted;
  BencEntity to_send;
  to.CompareNodes(nodes, wanted, to_send);
  BencEntity ids;
  ids.init_list();
  for (const Vector<uint8_t>& id : wanted) ids.list_append_bytes(id);
  BencEntity entries;
  from.GetEntries(ids, entries);
  BencEntity newer, ignored;
  bool ok = to.ProcessEntries(entries, true, newer);
  from.ProcessEntries(to_send, false, ignored);
  from.ProcessEntries(newer, false, ignored);
  return ok;
}

void exchange(FolderACL& a, FolderACL& b) {
  for (int round = 0; round < 3 && hash_of(a) != hash_of(b); round++) {
    pull(a, b);
    pull(b, a);
  }
}

// The list an invited device builds from what the owner handed over.
std::unique_ptr<FolderACL> invited_copy(const Folder& folder, bool reversed = false) {
  auto acl = std::make_unique<FolderACL>(folder.root);
  std::vector<std::shared_ptr<BaseACLEntry>> entries;
  for (const auto& [key, entry] : folder.acl->table().entries())
    entries.push_back(acl->BuildEntry(sent_form(*entry), true));
  if (reversed) std::reverse(entries.begin(), entries.end());
  for (auto& entry : entries) acl->AddEntry(entry);
  EXPECT_TRUE(acl->Verify(nullptr));
  return acl;
}

BencEntity batch(std::initializer_list<const BaseACLEntry*> entries) {
  BencEntity list;
  list.init_list();
  for (const BaseACLEntry* e : entries) {
    BencEntity dict = sent_form(*e);
    list.list_append(dict);
  }
  return list;
}

TEST(FolderACL, TwoDevicesExchangeUntilTheirListsAreEqual) {
  act_as_device(1);
  Folder a;
  auto invitee_authority = make_authority_cert(*a.root, *user(1));
  a.acl->AddEntry(std::make_shared<AuthorityACLEntry>(invitee_authority, *a.root, 0));
  act_as_device(2);
  std::unique_ptr<FolderACL> b = invited_copy(a);
  EXPECT_EQ(hash_of(*a.acl), hash_of(*b));

  // Each side changes its list: the owner admits a third user; the invitee,
  // through its authority, a fourth.
  act_as_device(1);
  a.acl->AddEntry(std::make_shared<AccessACLEntry>(public_of(*user(2)), *a.root, 0));
  act_as_device(2);
  b->AddEntry(std::make_shared<AccessACLEntry>(public_of(*user(3)), *invitee_authority, 0));
  ASSERT_NE(hash_of(*a.acl), hash_of(*b));

  exchange(*a.acl, *b);
  EXPECT_EQ(hash_of(*a.acl), hash_of(*b));
  EXPECT_EQ(a.acl->table().entries().size(), 7u);
  EXPECT_TRUE(a.acl->HasValidAccess(user(3)->GetIdBytes()));
  EXPECT_TRUE(b->HasValidAccess(user(2)->GetIdBytes()));

  // The hash follows the table, not the order in which entries came.
  Folder both_ways;
  both_ways.acl = a.acl->Copy();
  both_ways.root = a.root;
  EXPECT_EQ(hash_of(*invited_copy(both_ways, true)), hash_of(*a.acl));
  act_as_device(1);
}

TEST(FolderACL, MergeRefusals) {
  act_as_device(1);
  Folder a;
  const Vector<uint8_t>& invitee = user(1)->GetIdBytes();
  BencEntity newer;

  // A write entry, properly signed, whose id is a user id held here as an
  // access entry.
  auto write = std::make_shared<WriteACLEntry>(*user(1), *a.root);
  BencEntity forged_form = sent_form(*write);
  forged_form.get_dict("main")->erase("id");
  forged_form.get_dict("main")->set_bytes("id", invitee);
  auto forged = a.acl->BuildEntry(forged_form, true);
  ASSERT_NE(forged, nullptr);
  ASSERT_TRUE(forged->SetState(AccessListEntry::kRevoked, *a.root, 0));
  ASSERT_TRUE(forged->SetState(AccessListEntry::kValid, *a.root, 0));
  std::string before = hash_of(*a.acl);
  EXPECT_TRUE(a.acl->ProcessEntries(batch({forged.get()}), true, newer));
  EXPECT_EQ(hash_of(*a.acl), before);
  EXPECT_EQ(a.acl->FindAccessEntry(invitee)->GetType(), AccessListEntry::kAccess);

  // A batch with an element that is not a dictionary changes nothing.
  BencEntity third = sent_form(AccessACLEntry(public_of(*user(2)), *a.root, 0));
  BencEntity mixed;
  mixed.init_list();
  mixed.list_append(BencEntity(third));
  mixed.list_append_string("not an entry");
  EXPECT_FALSE(a.acl->ProcessEntries(mixed, true, newer));
  EXPECT_EQ(a.acl->FindAccessEntry(user(2)->GetIdBytes()), nullptr);

  // One authority entry that fails verification fails the batch; the entry
  // beside it that verifies is kept.
  auto stranger_root = make_root(*user(3));
  AuthorityACLEntry stray(make_authority_cert(*stranger_root, *user(3)), *stranger_root, 0);
  BencEntity failing;
  failing.init_list();
  failing.list_append(BencEntity(third));
  failing.list_append(sent_form(stray));
  EXPECT_FALSE(a.acl->ProcessEntries(failing, true, newer));
  EXPECT_TRUE(a.acl->HasValidAccess(user(2)->GetIdBytes()));
  EXPECT_EQ(a.acl->FindAuthorityEntry(stray.GetId()), nullptr);
}

TEST(FolderACL, LocallyRevokedEntriesDoNotComeBack) {
  FakeClock clock;
  act_as_device(1);
  Folder a;
  auto write = std::make_shared<WriteACLEntry>(*user(1), *a.root);
  auto cert = make_authority_cert(*a.root, *user(1));
  auto authority = std::make_shared<AuthorityACLEntry>(cert, *a.root, 0);
  a.acl->AddEntry(write);
  a.acl->AddEntry(authority);
  // Another device holds the valid versions.
  BencEntity valid = batch({write.get(), authority.get()});

  auto* signer = const_cast<AuthorityACLEntry*>(
      static_cast<const AuthorityACLEntry*>(a.acl->FindAuthorityEntry(a.root->GetSubjectId())));
  ASSERT_NE(signer, nullptr);
  ASSERT_TRUE(a.acl->RevokeWrite(*signer, *write, 0));
  ASSERT_TRUE(a.acl->RevokeAuthority(*signer, *authority, 0));

  // Newer valid versions signed later on another device are refused; older
  // ones get the revoked versions back.
  clock.advance_seconds(10);
  act_as_device(2);
  std::vector<std::shared_ptr<BaseACLEntry>> revived;
  for (int64_t i = 0; i < valid.list_size(); i++) {
    auto entry = a.acl->BuildEntry(*valid.list_at(i), true);
    ASSERT_NE(entry, nullptr);
    // Signed again, so that this device's valid version is the newer one.
    ASSERT_TRUE(entry->SetState(AccessListEntry::kRevoked, *a.root, 0));
    ASSERT_TRUE(entry->SetState(AccessListEntry::kValid, *a.root, 0));
    ASSERT_TRUE(entry->IsNewerThan(i == 0 ? static_cast<BaseACLEntry&>(*write) : *authority));
    revived.push_back(entry);
  }
  BencEntity newer;
  EXPECT_TRUE(a.acl->ProcessEntries(batch({revived[0].get(), revived[1].get()}), true, newer));
  EXPECT_EQ(write->GetState(), AccessListEntry::kRevoked);
  EXPECT_EQ(authority->GetState(), AccessListEntry::kRevoked);
  EXPECT_EQ(newer.list_size(), 0);

  BencEntity older;
  EXPECT_TRUE(a.acl->ProcessEntries(valid, true, older));
  EXPECT_EQ(older.list_size(), 2);
  EXPECT_EQ(write->GetState(), AccessListEntry::kRevoked);
  act_as_device(1);
}

// Authority entries whose certificates name each other as issuer: the walk
// ends, in failure.
TEST(FolderACL, IssuerCycleFails) {
  act_as_device(1);
  Folder a;
  auto y_first = make_authority_cert(*a.root, *user(3), 9);
  auto x = make_authority_cert(*y_first, *user(2), 8);
  auto y = make_authority_cert(*x, *user(3), 9);
  ASSERT_EQ(ACLTable::Key(y->GetSubjectId()), ACLTable::Key(y_first->GetSubjectId()));
  AuthorityACLEntry ex(x, *a.root, 0);
  AuthorityACLEntry why(y, *a.root, 0);
  BencEntity newer;
  LogCapture log;
  EXPECT_FALSE(a.acl->ProcessEntries(batch({&ex, &why}), true, newer));
  EXPECT_EQ(a.acl->FindAuthorityEntry(x->GetSubjectId()), nullptr);
  EXPECT_EQ(a.acl->FindAuthorityEntry(y->GetSubjectId()), nullptr);
  EXPECT_GE(log.Count("do not reach the root"), 1);
}

// An authority whose own entry fails takes down what it signed, and what
// those signed in turn, whatever order the ids put them in.
TEST(FolderACL, AFailedIssuerTakesItsEntriesWithIt) {
  act_as_device(1);
  Folder a;
  FolderACL acl(a.root);
  // The upper authority gets the smaller id; the write entry an id of zeros,
  // smaller still, so the table holds the entries lowest first.
  bool two_first = ACLTable::Key(make_authority_cert(*a.root, *user(2))->GetSubjectId()) <
                   ACLTable::Key(make_authority_cert(*a.root, *user(3))->GetSubjectId());
  auto upper = make_authority_cert(*a.root, *user(two_first ? 2 : 3), 5);
  auto lower = make_authority_cert(*upper, *user(two_first ? 3 : 2), 6);
  AuthorityACLEntry upper_entry(upper, *a.root, 0);
  AuthorityACLEntry lower_entry(lower, *upper, 0);
  BencEntity write_form = sent_form(WriteACLEntry(*user(1), *lower));
  write_form.get_dict("main")->erase("id");
  Vector<uint8_t> zeros;
  zeros.append(std::vector<uint8_t>(WriteACLEntry::kIdSize).data(), int64_t(WriteACLEntry::kIdSize));
  write_form.get_dict("main")->set_bytes("id", zeros);
  std::shared_ptr<BaseACLEntry> write = acl.BuildEntry(write_form, true);
  ASSERT_NE(write, nullptr);
  ASSERT_TRUE(write->Sign(*lower));
  write->UpdateHash();
  ASSERT_LT(ACLTable::Key(write->GetId()), ACLTable::Key(upper->GetSubjectId()));
  ASSERT_LT(ACLTable::Key(upper->GetSubjectId()), ACLTable::Key(lower->GetSubjectId()));

  acl.AddEntry(acl.BuildEntry(sent_form(upper_entry), true));
  acl.AddEntry(acl.BuildEntry(sent_form(lower_entry), true));
  acl.AddEntry(write);
  EXPECT_TRUE(acl.Verify(nullptr));

  // The upper authority's entry with a changed time: its signature no
  // longer holds.
  BencEntity forged = sent_form(upper_entry);
  forged.get_dict("main")->erase("time");
  forged.get_dict("main")->set_int64("time", upper_entry.GetTime() + 1);
  acl.AddEntry(acl.BuildEntry(forged, true));
  std::vector<std::shared_ptr<BaseACLEntry>> removed;
  EXPECT_FALSE(acl.Verify(&removed));
  EXPECT_EQ(removed.size(), 3u);
  EXPECT_TRUE(acl.table().entries().empty());
}

TEST(FolderACL, CertificateChains) {
  act_as_device(1);
  Folder a;
  auto invitee_authority = make_authority_cert(*a.root, *user(1));
  a.acl->AddEntry(std::make_shared<AuthorityACLEntry>(invitee_authority, *a.root, 0));
  std::shared_ptr<X509SyncCertificate> garbage =
      std::make_shared<X509SyncCertificate>(reinterpret_cast<const uint8_t*>("\x30\x03\x02\x01\x01"), 5);
  auto stranger_root = make_root(*user(3));

  struct Row {
    const char* what;
    CertificateChain chain;
    bool passes;
  };
  std::vector<Row> rows = {
      {"the owner", {a.root, make_access_cert(*a.root, *user(0))}, true},
      {"an invited user", {a.root, make_access_cert(*a.root, *user(1))}, true},
      {"a user without an access entry", {a.root, make_access_cert(*a.root, *user(2))}, true},
      {"a user admitted by an authority of the list",
       {a.root, invitee_authority, make_access_cert(*invitee_authority, *user(3))},
       true},
      {"another folder's root", {stranger_root, make_access_cert(*stranger_root, *user(1))}, false},
      {"a certificate that does not decode", {a.root, garbage}, false},
      {"no certificates", {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(a.acl->CheckCertificatesChain(row.chain), row.passes);
  }

  // The user's access entry decides: missing or valid passes, revoked not.
  CertificateChain third = {a.root, make_access_cert(*a.root, *user(2))};
  auto access = std::make_shared<AccessACLEntry>(public_of(*user(2)), *a.root, 0);
  a.acl->AddEntry(access);
  EXPECT_TRUE(a.acl->CheckCertificatesChain(third));
  LogCapture log;
  ASSERT_TRUE(access->SetState(AccessListEntry::kRevoked, *a.root, 0));
  EXPECT_FALSE(a.acl->CheckCertificatesChain(third));
  EXPECT_EQ(log.Count("The access certificate was revoked"), 1);
  ASSERT_TRUE(access->SetState(AccessListEntry::kValid, *a.root, 0));
  EXPECT_TRUE(a.acl->CheckCertificatesChain(third));
}

// The network thread checks chains while the sync thread changes the list;
// under the sanitizers a read of a changing table shows.
TEST(FolderACL, ChainChecksOnAnotherThreadWhileTheListChanges) {
  act_as_device(1);
  Folder a;
  CertificateChain chain = {a.root, make_access_cert(*a.root, *user(2))};
  auto access = std::make_shared<AccessACLEntry>(public_of(*user(2)), *a.root, 0);
  a.acl->AddEntry(access);
  std::atomic<bool> stop{false};
  std::atomic<int> passed{0}, refused{0};
  std::thread network([&] {
    while (!stop.load()) (a.acl->CheckCertificatesChain(chain) ? passed : refused)++;
  });
  for (int round = 0; round < 40; round++) {
    access->SetState(round % 2 ? AccessListEntry::kValid : AccessListEntry::kRevoked, *a.root, 0);
    a.acl->AddEntry(std::make_shared<AccessACLEntry>(public_of(*user(3)), *a.root, 0));
  }
  while (passed.load() + refused.load() < 20) std::this_thread::yield();
  stop = true;
  network.join();
  EXPECT_GT(passed.load() + refused.load(), 0);
}

TEST(FolderACL, SavedFormLoadsBackAndAReplacedEntryLivesOn) {
  act_as_device(1);
  Folder a;
  BencEntity saved;
  ASSERT_TRUE(a.acl->Save(saved));
  FolderACL loaded(a.root, saved, nullptr);
  EXPECT_EQ(hash_of(loaded), hash_of(*a.acl));
  EXPECT_EQ(loaded.table().entries().size(), 4u);
  EXPECT_TRUE(loaded.Verify(nullptr));
  // A damaged element is left out and the hash recomputed.
  saved.get_list("entries")->list_at(0)->get_dict("main")->erase("otime");
  FolderACL damaged(a.root, saved, nullptr);
  EXPECT_EQ(damaged.table().entries().size(), 3u);
  EXPECT_NE(hash_of(damaged), hash_of(*a.acl));

  // Whoever holds a replaced entry still may use it; it no longer changes
  // the list.
  std::shared_ptr<BaseACLEntry> held = a.acl->GetEntry(user(1)->GetIdBytes());
  a.acl->AddEntry(std::make_shared<AccessACLEntry>(public_of(*user(1)), *a.root, 0));
  std::string hash = hash_of(*a.acl);
  ASSERT_TRUE(held->SetState(AccessListEntry::kRevoked, *a.root, 0));
  EXPECT_EQ(hash_of(*a.acl), hash);
  EXPECT_TRUE(a.acl->HasValidAccess(user(1)->GetIdBytes()));
}

// A revocation whose signer's certificate lost its private key fails, with
// a line that says why, and the list stays as it was.
TEST(FolderACL, RevocationWithoutThePrivateKeyFails) {
  act_as_device(1);
  Folder a;
  auto write = std::make_shared<WriteACLEntry>(*user(1), *a.root);
  a.acl->AddEntry(write);
  SerializedBlob der = a.root->Serialize();
  auto root_public = std::make_shared<X509SyncCertificate>(der.bytes.begin(), size_t(der.bytes.size()));
  AuthorityACLEntry signer(a.root, *a.root, 0);
  BencEntity form = sent_form(signer);
  auto without_key = a.acl->BuildEntry(form, true);
  ASSERT_NE(without_key, nullptr);
  std::string hash = hash_of(*a.acl);
  LogCapture log;
  EXPECT_FALSE(a.acl->RevokeWrite(static_cast<AuthorityACLEntry&>(*without_key), *write, 0));
  EXPECT_EQ(log.Count("the signer holds no private key"), 1);
  EXPECT_EQ(write->GetState(), AccessListEntry::kValid);
  EXPECT_EQ(hash_of(*a.acl), hash);
}

}  // namespace
