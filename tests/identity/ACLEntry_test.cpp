// Access list entries of the three kinds: signed form and hash, what a
// loader refuses, the version order, revocation and what still stands after
// it.
#include "identity/ACLEntry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "foundation/Clock.h"
#include "tests/identity/acl_fixture.h"

namespace {

using namespace acl_test;

struct Kind {
  const char* name;
  std::function<std::shared_ptr<BaseACLEntry>(const X509SyncCertificate& root)> make;
};

const Kind kKinds[] = {
    {"access",
     [](const X509SyncCertificate& root) { return std::make_shared<AccessACLEntry>(public_of(*user(1)), root, 0); }},
    {"write", [](const X509SyncCertificate& root) { return std::make_shared<WriteACLEntry>(*user(1), root); }},
    {"authority",
     [](const X509SyncCertificate& root) {
       return std::make_shared<AuthorityACLEntry>(make_authority_cert(root, *user(1)), root, 0);
     }},
};

std::shared_ptr<BaseACLEntry> build(const BencEntity& dict, bool recompute) {
  FolderACL acl(make_root(*user(0)));
  return acl.BuildEntry(dict, recompute);
}

// Each row changes the sent form of a freshly signed entry of every kind and
// says what a peer that loads it (recomputing the hash) gets.
TEST(ACLEntry, SignedFormTableOverTheThreeKinds) {
  act_as_device(1);
  auto root = make_root(*user(0));
  enum Outcome { kVerifies, kFailsSignature, kNotBuilt };
  struct Row {
    const char* what;
    std::function<void(BencEntity&)> change;
    Outcome outcome;
  };
  auto main_of = [](BencEntity& d) { return d.get_dict("main"); };
  auto replace = [](BencEntity* dict, const char* key, std::function<void(BencEntity*)> set) {
    dict->erase(key);
    set(dict);
  };
  const Row rows[] = {
      {"as sent", [](BencEntity&) {}, kVerifies},
      {"with a stored hash that lies", [](BencEntity& d) { d.set_string("hash", "01234567890123456789"); }, kVerifies},
      {"a main key changed",
       [&](BencEntity& d) {
         int64_t t = main_of(d)->get_int64("time");
         replace(main_of(d), "time", [t](BencEntity* m) { m->set_int64("time", t + 1); });
       },
       kFailsSignature},
      {"otime 0", [&](BencEntity& d) { replace(main_of(d), "otime", [](BencEntity* m) { m->set_int("otime", 0); }); },
       kNotBuilt},
      {"owner of 19 bytes",
       [&](BencEntity& d) {
         replace(main_of(d), "owner", [](BencEntity* m) { m->set_string("owner", "0123456789012345678", 19); });
       },
       kNotBuilt},
      {"owner an integer",
       [&](BencEntity& d) { replace(main_of(d), "owner", [](BencEntity* m) { m->set_int("owner", 5); }); }, kNotBuilt},
      {"owner missing", [&](BencEntity& d) { main_of(d)->erase("owner"); }, kNotBuilt},
      {"no signature", [](BencEntity& d) { d.erase("signature"); }, kNotBuilt},
      {"signature value empty",
       [&](BencEntity& d) {
         replace(d.get_dict("signature"), "value", [](BencEntity* s) { s->set_string("value", "", 0); });
       },
       kNotBuilt},
      {"type unknown",
       [&](BencEntity& d) { replace(main_of(d), "type", [](BencEntity* m) { m->set_int("type", 4); }); }, kNotBuilt},
  };
  for (const Kind& kind : kKinds) {
    std::shared_ptr<BaseACLEntry> entry = kind.make(*root);
    ASSERT_EQ(entry->GetState(), AccessListEntry::kValid) << kind.name;
    ASSERT_TRUE(entry->VerifySignature(*root)) << kind.name;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(kind.name) + ": " + row.what);
      BencEntity dict = sent_form(*entry);
      row.change(dict);
      std::shared_ptr<BaseACLEntry> loaded = build(dict, true);
      if (row.outcome == kNotBuilt) {
        EXPECT_EQ(loaded, nullptr);
        continue;
      }
      ASSERT_NE(loaded, nullptr);
      EXPECT_EQ(loaded->GetType(), entry->GetType());
      EXPECT_EQ(loaded->VerifySignature(*root), row.outcome == kVerifies);
      if (row.outcome == kVerifies) {
        // The hash covers "main" and "signature" only, whatever was stored.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(loaded->GetHash().begin()), 20),
                  std::string(reinterpret_cast<const char*>(entry->GetHash().begin()), 20));
        EXPECT_EQ(ACLTable::Key(loaded->GetId()), ACLTable::Key(entry->GetId()));
      }
    }
  }
  // Kind-specific values of the wrong type leave the entry unread.
  auto write = std::make_shared<WriteACLEntry>(*user(1), *root);
  BencEntity dict = sent_form(*write);
  dict.get_dict("main")->erase("user");
  dict.get_dict("main")->set_list("user");
  EXPECT_EQ(build(dict, true), nullptr);
  auto authority = std::make_shared<AuthorityACLEntry>(make_authority_cert(*root, *user(1)), *root, 0);
  dict = sent_form(*authority);
  dict.get_dict("main")->erase("cert");
  dict.get_dict("main")->set_int("cert", 1);
  EXPECT_EQ(build(dict, true), nullptr);
  dict = sent_form(*authority);
  dict.get_dict("main")->erase("cert");
  dict.get_dict("main")->set_string("cert", "not a certificate");
  EXPECT_EQ(build(dict, true), nullptr);
}

// A stored entry keeps its stored hash; without one it stays invalid.
TEST(ACLEntry, StoredHashIsTrusted) {
  act_as_device(1);
  auto root = make_root(*user(0));
  auto entry = std::make_shared<WriteACLEntry>(*user(1), *root);
  BencEntity stored;
  entry->Serialize(stored, false);
  stored.erase("hash");
  stored.set_string("hash", "01234567890123456789");
  auto loaded = build(stored, false);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(loaded->GetHash().begin()), 20), "01234567890123456789");
  stored.erase("hash");
  EXPECT_EQ(build(stored, false), nullptr);
}

// Which of two versions of one entry wins a merge.
TEST(ACLEntry, VersionOrder) {
  auto root = make_root(*user(0));
  FakeClock clock;
  act_as_device(1);
  auto a = std::make_shared<WriteACLEntry>(*user(1), *root);
  auto copy = [](const BaseACLEntry& e) { return build(sent_form(e), true); };

  // Same device: the later owner time wins.
  std::shared_ptr<BaseACLEntry> older = copy(*a);
  ASSERT_TRUE(a->SetState(AccessListEntry::kRevoked, *root, 0));
  EXPECT_TRUE(a->IsNewerThan(*older));
  EXPECT_FALSE(older->IsNewerThan(*a));

  // Different devices: the later time wins whatever the owner times.
  std::shared_ptr<BaseACLEntry> first = copy(*a);
  clock.advance_seconds(5);
  act_as_device(2);
  std::shared_ptr<BaseACLEntry> later = copy(*a);
  ASSERT_TRUE(static_cast<WriteACLEntry&>(*later).SetState(AccessListEntry::kValid, *root, 0));
  EXPECT_TRUE(later->IsNewerThan(*first));
  EXPECT_FALSE(first->IsNewerThan(*later));

  // Different devices, equal times: the greater hash wins.
  std::shared_ptr<BaseACLEntry> other = copy(*first);
  act_as_device(3);
  ASSERT_TRUE(other->SetState(AccessListEntry::kValid, *root, first->GetTime()));
  ASSERT_EQ(other->GetTime(), first->GetTime());
  bool other_hash_greater = memcmp(other->GetHash().begin(), first->GetHash().begin(), 20) > 0;
  EXPECT_EQ(other->IsNewerThan(*first), other_hash_greater);
  EXPECT_EQ(first->IsNewerThan(*other), !other_hash_greater);
  act_as_device(1);
}

TEST(ACLEntry, RevocationKeepsOnlyWhatItListed) {
  act_as_device(1);
  auto root = make_root(*user(0));
  WriteACLEntry write(*user(1), *root);
  FakeFile before(user(1)->GetIdBytes(), 100);
  uint8_t listed[64];
  memset(listed, 0x11, sizeof listed);
  before.SetSignature(listed);
  FakeFile other(user(1)->GetIdBytes(), 200);

  // A new write entry (time 0) lets every version of its user stand.
  EXPECT_TRUE(write.CheckFileEntry(before));
  EXPECT_TRUE(write.CheckFileEntry(other));
  Vector<uint8_t> signature;
  signature.append(listed, 64);
  ASSERT_TRUE(write.Revoke(*root, {signature}, 0));
  EXPECT_EQ(write.GetState(), AccessListEntry::kRevoked);
  EXPECT_TRUE(write.CheckFileEntry(before));
  EXPECT_FALSE(write.CheckFileEntry(other));
  // Revocation is one way, and survives the trip to a peer.
  EXPECT_FALSE(write.Revoke(*root, {}, 0));
  auto loaded = build(sent_form(write), true);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(static_cast<WriteACLEntry&>(*loaded).GetValidSignatures().size(), 1u);
  EXPECT_TRUE(static_cast<WriteACLEntry&>(*loaded).CheckFileEntry(before));

  // A revoked authority vouches for what it had signed, and nothing later.
  auto cert = make_authority_cert(*root, *user(1));
  AuthorityACLEntry authority(cert, *root, 0);
  AccessACLEntry signed_before(public_of(*user(2)), *cert, 0);
  ASSERT_TRUE(authority.VerifyEntry(signed_before));
  ASSERT_TRUE(authority.Revoke(*root, {signed_before.GetSignatureValue()}, 0));
  AccessACLEntry signed_after(public_of(*user(3)), *cert, 0);
  EXPECT_TRUE(authority.VerifyEntry(signed_before));
  EXPECT_FALSE(authority.VerifyEntry(signed_after));

  // A signer without its private key changes nothing.
  auto public_only =
      std::make_shared<X509SyncCertificate>(root->Serialize().bytes.begin(), size_t(root->Serialize().bytes.size()));
  WriteACLEntry fresh(*user(2), *root);
  Vector<uint8_t> hash = fresh.GetHash();
  EXPECT_FALSE(fresh.Revoke(*public_only, {}, 0));
  EXPECT_EQ(fresh.GetState(), AccessListEntry::kValid);
  EXPECT_EQ(memcmp(fresh.GetHash().begin(), hash.begin(), 20), 0);
}

}  // namespace
