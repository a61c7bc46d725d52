// User identities: generation, stored and public forms, the id's derivation
// pinned on a fixed key set, and stored forms that must not load.
#include "identity/UserIdentity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <string>

#include "foundation/SyncSerializer.h"
#include "foundation/codecs.h"
#include "tests/common/hex.h"
#include "tests/identity/test_identities.h"

namespace {

using ident_test::stored;
using ident_test::user;

// Two RSA-2048 public keys (PKCS#1 DER) made once with the openssl tool, and
// an Ed25519 public key of the bytes 1..32.
const char kAccessHex[] =
    "3082010a02820101009dd0b8a1f7b3e0e540eb0ce36678570f8219cbb36c48b40fd803f76ec388972071c28266b6ad2b9bba8523eb629ebe9f"
    "15bf0afeeb9236647a69291861f86821c2ab2ff7f0d7769e31ef7f4962730bdb233961ccac412d315b16f1716ae6af5a420e2365dacf68466d"
    "f4e0d34463f28a58b37eba27c9fbb94f69401f8fb90cc52e85b2a1fef6f9983e2e01778a7f7e82984b2b7c2fcd607f437f94631d6f0a79e61d"
    "4584f9e6edf3aaf116bd1a910d9b41ea32f9da1a308efc9586180914316278388fe8de73881bb59d14430e5360f3ba88e0422e383586c1fbfa"
    "c612144532a3a9c93a566a74575b141578769e91013692188c86040329c2789aff4571c2e70203010001";
const char kAuthorityHex[] =
    "3082010a0282010100cacadcc725b04747136645f588cbcc4d611407b55ff39ab38a2729e56571a726de0c8a1c74c4a2318865e17a05b031ce"
    "410a99131f3413e06f582aea4eb8d0e65a67ced75bff4a602b05caaf50015c151c9bd9faeef01e311354f015d8eed8d1790399b863681b8e99"
    "90d2a85b047d0dc6b9f6ecd6f2d27d2e21c7ef56b40b7124d09ee885946418d3d6735d112d9b127dcc731bdd5df7604d6a8bab991c39d88471"
    "42a8509f78efcd995da1180109414e050819824bc9c57597186514432a7400a99292c46564bb3071632843cd1787e329e86016f118694246d7"
    "3479feb1f206f7b5bdd4bc893d63778ea2ca986e38e07cf801910ce3df9065cc7c55f0af010203010001";

// Copies the helper's byte vector into the Vector type that set_bytes takes, with the length
// passed as int64_t.
Vector<uint8_t> vec(const std::vector<uint8_t>& bytes) {
  Vector<uint8_t> v;
  v.append(bytes.data(), int64_t(bytes.size()));
  return v;
}

// Builds a public stored form: a "name" string and a "public_keys" dictionary with "access",
// "authority" and "file" entries, and no "private_keys", so the identity it loads has no private
// keys.
BencEntity fixed_public_identity(const char* name) {
  BencEntity dict;
  dict.init_dict();
  dict.set_string("name", name);
  BencEntity* keys = dict.set_dict("public_keys");
  keys->set_bytes("access", vec(testhex::bytes(kAccessHex)));
  keys->set_bytes("authority", vec(testhex::bytes(kAuthorityHex)));
  std::vector<uint8_t> file(32);
  // The file key is the bytes 1..32: index 0 holds 1 and index 31 holds 32.
  for (int i = 0; i < 32; i++) file[size_t(i)] = uint8_t(i + 1);
  keys->set_bytes("file", vec(file));
  return dict;
}

std::string hex_of(const Vector<uint8_t>& v) { return testhex::hex(v.begin(), size_t(v.size())); }

// The id is Keccak-256 with the original padding over the bencoded public
// keys; the expected digest was computed apart from this code (a Keccak
// sponge in a script, checked against SHA3-256 with the FIPS padding).
TEST(UserIdentity, IdOfAFixedKeySetIsPinnedAndIsNotSha3) {
  // A dictionary with only public keys still has to load as valid.
  UserIdentity identity(fixed_public_identity("fixed"));
  ASSERT_TRUE(identity.IsValid());
  EXPECT_EQ(hex_of(identity.GetIdBytes()), "4a7f1392704a94ea98f0d939604db9bc36d9fdf7cb5f69de62e3749df1370c30");
  // 52 characters from the alphabet A–Z and 2–7 fits 32 id bytes in unpadded base32: 256 bits / 5
  // = 51.2, rounded up to 52.
  EXPECT_EQ(identity.GetId(), "JJ7RHETQJKKOVGHQ3E4WATNZXQ3NT7PXZNPWTXTC4N2J34JXBQYA");

  // Only the "public_keys" dictionary is serialized, so the name passed in ("x" here, "fixed"
  // above) cannot change these bytes.
  BencEntity keys;
  keys.copy_from(*fixed_public_identity("x").find("public_keys"));
  CharBuffer bytes;
  keys.serialize_to(bytes);
  uint8_t sha3[32];
  unsigned int n = 0;
  // EVP_Digest returns 1 on success and writes the digest length to n. This digest is standard
  // SHA3-256 over the same bytes.
  ASSERT_EQ(EVP_Digest(bytes.begin(), size_t(bytes.size()), sha3, &n, EVP_sha3_256(), nullptr), 1);
  EXPECT_EQ(testhex::hex(sha3, 32), "e471d16a36dcadd79f3aaca72cb7a95435335f049d477c914f7890ed35c3bc3f");
  // The two digests differ only in their padding, so a standard SHA3 call cannot stand in for the
  // id derivation.
  EXPECT_NE(testhex::hex(sha3, 32), hex_of(identity.GetIdBytes()));
}

TEST(UserIdentity, NewIdentityIsFullAndValid) {
  const UserIdentity& owner = *user(0);
  ASSERT_TRUE(owner.IsValid());
  EXPECT_TRUE(owner.HasPrivateKeys());
  EXPECT_EQ(owner.GetUserName(), "owner");
  // This length and alphabet check is the same one pinned for the fixed key set above.
  ASSERT_EQ(owner.GetId().size(), 52u);
  for (char c : owner.GetId()) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << c;
  // Two separately generated test identities must not share an id.
  EXPECT_NE(owner.GetId(), user(1)->GetId());
  // 64 bytes is the Ed25519 signature size, which matches the file key's type.
  Vector<uint8_t> signature = owner.SignWithFileKey(reinterpret_cast<const uint8_t*>("m"), 1);
  EXPECT_EQ(signature.size(), 64);
}

// Each row changes the stored full form of one identity and says whether it
// still loads, with private keys or without.
TEST(UserIdentity, StoredFormsTable) {
  const UserIdentity& owner = *user(0);
  // Each row gives the expected IsValid and HasPrivateKeys results after the change is applied.
  struct Row {
    const char* what;
    std::function<void(BencEntity&)> change;
    bool valid;
    bool full;
  };
  const Row rows[] = {
      {"saved and loaded", [](BencEntity&) {}, true, true},
      {"public form", [](BencEntity& d) { d.erase("private_keys"); }, true, false},
      {"another name keeps the id",
       [](BencEntity& d) {
         d.erase("name");
         d.set_string("name", "renamed");
       },
       true, true},
      {"no name: not valid", [](BencEntity& d) { d.erase("name"); }, false, true},
      {"private keys lack the file key", [](BencEntity& d) { d.get_dict("private_keys")->erase("file"); }, false,
       false},
      {"private keys not a dictionary",
       [](BencEntity& d) {
         d.erase("private_keys");
         d.set_list("private_keys");
       },
       false, false},
      {"no public keys", [](BencEntity& d) { d.erase("public_keys"); }, false, false},
      {"public access key is a list",
       [](BencEntity& d) {
         BencEntity* keys = d.get_dict("public_keys");
         keys->erase("access");
         keys->set_list("access")->list_append_string("x");
       },
       false, false},
      {"public file key is an integer",
       [](BencEntity& d) {
         BencEntity* keys = d.get_dict("public_keys");
         keys->erase("file");
         keys->set_int("file", 7);
       },
       false, false},
      {"private authority key is a dictionary",
       [](BencEntity& d) {
         BencEntity* keys = d.get_dict("private_keys");
         keys->erase("authority");
         keys->set_dict("authority");
       },
       false, false},
      {"file key of 31 bytes",
       [](BencEntity& d) {
         BencEntity* keys = d.get_dict("public_keys");
         keys->erase("file");
         // 31 bytes is one short of the 32 a file key has, as in the fixed key set.
         keys->set_string("file", "0123456789012345678901234567890", 31);
       },
       false, false},
      {"access key bytes are not a key",
       [](BencEntity& d) {
         BencEntity* keys = d.get_dict("public_keys");
         keys->erase("access");
         keys->set_string("access", "not a key");
       },
       false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from a new stored copy, so the rows' changes never add up.
    BencEntity dict = stored(owner);
    row.change(dict);
    UserIdentity loaded(dict);
    EXPECT_EQ(loaded.IsValid(), row.valid);
    EXPECT_EQ(loaded.HasPrivateKeys(), row.full);
    // A valid load must survive a round trip. Save writes "private_keys" exactly when the identity
    // is full, and reloading what it wrote keeps the owner's id.
    if (row.valid) {
      EXPECT_EQ(loaded.GetId(), owner.GetId());
      BencEntity again;
      again.init_dict();
      ASSERT_TRUE(loaded.Save(again));
      EXPECT_EQ(again.find("private_keys") != nullptr, row.full);
      EXPECT_EQ(UserIdentity(again).GetId(), owner.GetId());
    } else if (!loaded.HasPrivateKeys()) {
      EXPECT_TRUE(loaded.GetId().empty());
      EXPECT_TRUE(loaded.GetUserName().empty());
    }
  }
}

// What the state file writes back: a loaded identity in its full form, one
// that did not load byte for byte as it was read.
TEST(UserIdentity, StateFileFormKeepsWhatDidNotLoad) {
  // This dictionary has none of the fields an identity needs, so the load fails.
  BencEntity odd;
  odd.init_dict();
  odd.set_string("id", "user-1");
  odd.set_dict("keys")->set_int("k", 7);
  UserIdentity unusable(odd);
  EXPECT_FALSE(unusable.IsValid());
  SyncSerializer out;
  // Saving a failed identity to the serializer still succeeds. It writes back the dictionary as
  // read, which the next lines check byte for byte against its own serialization.
  ASSERT_TRUE(unusable.Save(out));
  CharBuffer expected;
  odd.serialize_to(expected);
  EXPECT_EQ(std::string(out.data(), size_t(out.length())), std::string(expected.begin(), size_t(expected.size())));

  SyncSerializer full;
  // A full identity saved to the serializer must parse back as bencoding. The parse returns null
  // on failure, which the assert catches.
  ASSERT_TRUE(user(1)->Save(full));
  BencEntity back;
  ASSERT_NE(back.parse(full.data(), full.data() + full.length()), nullptr);
  UserIdentity loaded(back);
  // The state-file form keeps the private keys as well as the id.
  EXPECT_TRUE(loaded.HasPrivateKeys());
  EXPECT_EQ(loaded.GetId(), user(1)->GetId());
}

}  // namespace
