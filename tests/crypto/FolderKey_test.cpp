// Folder key objects over key texts: what the folder learns from them, how
// they are saved and restored with the folder's state, the SRP user and
// password that both ends of a connection derive, and how an accepted
// connection finds its folder's key.
#include "crypto/FolderKey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/FolderEncryptionKey.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "tests/common/bencoded.h"
#include "tests/crypto/folder_key_list.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(const Vector<uint8_t>& v) { return Bytes(v.begin(), v.end()); }

std::string body() {
  uint8_t raw[20];
  for (int i = 0; i < 20; i++) raw[i] = uint8_t(i * 11 + 5);
  return std::string(base32_encode(raw, 20));
}

struct Family {
  std::shared_ptr<FolderKey> rw, ro, enc;
};

Family v3_family(const std::string& suffix = "") {
  Family f;
  f.rw = CreateUnmanagedFolderKey(("D" + body() + suffix).c_str());
  auto secret = f.rw->GetSecret();
  f.ro = CreateUnmanagedFolderKey(secret->GetReadOnlyText().c_str());
  f.enc = CreateUnmanagedFolderKey(secret->GetEncryptedText().c_str());
  return f;
}

}  // namespace

TEST(FolderKey, WhatAFolderLearnsFromItsKey) {
  Family f = v3_family();
  ASSERT_TRUE(f.rw && f.ro && f.enc);
  struct Case {
    const char* name;
    std::shared_ptr<FolderKey> key;
    bool write, encrypt, invitation, v3;
  } cases[] = {
      {"v3 read-write", f.rw, true, true, false, true},
      {"v3 read-only", f.ro, false, true, false, true},
      {"v3 encrypted", f.enc, false, false, false, true},
      {"v2 read-write", CreateUnmanagedFolderKey(("A" + body()).c_str()), true, false, false, false},
      {"v2 invitation", CreateUnmanagedFolderKey(("C" + body()).c_str()), false, false, true, false},
      // First-generation keys carry no key pair: they cannot sign entries.
      {"v1 read-write", CreateUnmanagedFolderKey(body().c_str()), false, false, false, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.key) << c.name;
    EXPECT_TRUE(c.key->IsValid()) << c.name;
    EXPECT_EQ(c.key->GetKind(), FolderKey::kUnmanaged) << c.name;
    EXPECT_EQ(c.key->CanWrite(), c.write) << c.name;
    EXPECT_EQ(c.key->CanEncrypt(), c.encrypt) << c.name;
    EXPECT_EQ(c.key->IsInvitation(), c.invitation) << c.name;
    EXPECT_EQ(c.key->IsV3(), c.v3) << c.name;
    EXPECT_EQ(bytes(c.key->GetShareId()), bytes(c.key->GetSecret()->GetShareId())) << c.name;
  }
  // Every key of one family names the folder's data alike.
  EXPECT_EQ(bytes(f.rw->GetReadOnlyId()), bytes(f.rw->GetShareId()));
  EXPECT_EQ(bytes(f.ro->GetReadOnlyId()), bytes(f.rw->GetReadOnlyId()));
  EXPECT_EQ(bytes(f.enc->GetReadOnlyId()), bytes(f.rw->GetReadOnlyId()));

  EXPECT_EQ(CreateUnmanagedFolderKey("not a key"), nullptr);
  UnmanagedFolderKey invalid("not a key");
  EXPECT_FALSE(invalid.IsValid());
  EXPECT_TRUE(invalid.GetShareId().empty());
  EXPECT_FALSE(invalid.CanWrite());
}

TEST(FolderKey, SavesAndRestoresWithTheAcceptedPublicKey) {
  Family f = v3_family("@relay.example:3000");
  Vector<uint8_t> pub = f.rw->GetSecret()->GetPublicKey();
  ASSERT_TRUE(f.ro->GetSecret()->SetPublicKey(pub.begin(), 32));

  BencodedDict rw_saved, ro_saved, enc_saved;
  EXPECT_TRUE(f.rw->Save(rw_saved));
  EXPECT_TRUE(f.ro->Save(ro_saved));
  EXPECT_TRUE(f.enc->Save(enc_saved));
  std::string rw_text = std::string(f.rw->GetSecret()->GetText());
  EXPECT_EQ(bencoded(rw_saved), "d6:secret" + std::to_string(rw_text.size()) + ":" + rw_text + "e");
  EXPECT_EQ(rw_text.substr(33), "@relay.example:3000");
  EXPECT_EQ(enc_saved.find("pub_key"), nullptr);  // nothing accepted yet

  UnmanagedFolderKey ro_back(static_cast<const BencEntity&>(ro_saved));
  ASSERT_TRUE(ro_back.IsValid());
  EXPECT_EQ(bytes(ro_back.GetSecret()->GetPublicKey()), bytes(pub));
  EXPECT_EQ(std::string(ro_back.GetSecret()->GetHost()), "relay.example");
  EXPECT_EQ(bytes(ro_back.GetShareId()), bytes(f.rw->GetShareId()));

  // A stored public key that does not belong to the folder is ignored.
  BencodedDict forged;
  std::string ro_text = std::string(f.ro->GetSecret()->GetText());
  forged.set_string("secret", ro_text.c_str(), int64_t(ro_text.size()));
  Vector<uint8_t> wrong = pub;
  wrong[0] ^= 1;
  forged.set_bytes("pub_key", wrong);
  UnmanagedFolderKey forged_back(static_cast<const BencEntity&>(forged));
  ASSERT_TRUE(forged_back.IsValid());
  EXPECT_TRUE(forged_back.GetSecret()->GetPublicKey().empty());

  BencodedDict empty;
  EXPECT_FALSE(UnmanagedFolderKey(static_cast<const BencEntity&>(empty)).IsValid());
}

TEST(FolderEncryptionKey, BothEndsDeriveOneSrpUserAndPassword) {
  Family f = v3_family();
  auto v2 = CreateUnmanagedFolderKey(("A" + body()).c_str());
  // Type 1 between readers: the read-only bytes (third generation) or the
  // share key; type 4 when either end holds only the encrypted key.
  struct Case {
    std::shared_ptr<FolderKey> key;
    uint32_t peer_type, type;
    Bytes password;
  } cases[] = {
      {f.rw, 0, kConnectionReaders, bytes(f.rw->GetSecret()->GetReadAccessKey())},
      {f.ro, 1, kConnectionReaders, bytes(f.rw->GetSecret()->GetReadAccessKey())},
      {f.rw, 4, kConnectionEncrypted, bytes(f.rw->GetSecret()->GetShareKey())},
      {f.enc, 0, kConnectionEncrypted, bytes(f.rw->GetSecret()->GetShareKey())},
      {f.enc, 1, kConnectionEncrypted, bytes(f.rw->GetSecret()->GetShareKey())},
      {v2, 0, kConnectionReaders, bytes(v2->GetSecret()->GetShareKey())},
  };
  for (const Case& c : cases) {
    FolderEncryptionKey key(c.key, 0);
    key.SetType(c.peer_type);
    EXPECT_EQ(key.GetType(), c.type);
    EXPECT_EQ(bytes(key.GetSrpPassword()), c.password);
    EXPECT_EQ(bytes(key.GetSrpUser()), bytes(c.key->GetShareId()));
    EXPECT_EQ(key.IsEncryptedKey(), c.key == f.enc);
    EXPECT_EQ(std::string(key.GetKeyText()), std::string(SyncSecret::GetShortId(*c.key->GetSecret())));
  }
  EXPECT_EQ(f.rw->GetSecret()->GetReadAccessKey().size(), 36);
  EXPECT_EQ(f.rw->GetSecret()->GetShareKey().size(), 20);

  FolderEncryptionKey empty;
  EXPECT_EQ(empty.GetType(), 0u);
  EXPECT_EQ(std::string(empty.GetKeyText()), "undefined");
  EXPECT_TRUE(empty.GetSrpPassword().empty());
  EXPECT_TRUE(empty.GetShareId().empty());
}

// An accepted connection finds its folder among the registered keys by the
// share id it names; the first registration wins, an "F" folder always
// gives type 4, and a removed key is no longer found.
TEST(FolderEncryptionKey, FindByShareIdLooksInTheRegisteredKeys) {
  Family f = v3_family();
  Family other = v3_family("@host:1");  // another key text, the same folder
  test_keys::Clear();
  test_keys::Add(f.enc);
  test_keys::Add(other.rw);
  Vector<uint8_t> id = f.rw->GetShareId();
  const uint8_t unknown[20] = {9};
  struct Case {
    const uint8_t* id;
    size_t length;
    uint32_t peer_type;
    std::shared_ptr<FolderKey> found;
    uint32_t type;
  } cases[] = {
      {unknown, 20, 0, nullptr, 0},
      {id.begin(), 19, 0, nullptr, 0},
      {id.begin(), 20, 0, f.enc, kConnectionEncrypted},
      {id.begin(), 20, 1, f.enc, kConnectionEncrypted},
  };
  for (const Case& c : cases) {
    auto key = FolderEncryptionKey::FindByShareId(c.id, c.length, c.peer_type);
    ASSERT_EQ(key != nullptr, c.found != nullptr);
    if (!key) continue;
    EXPECT_EQ(key->GetFolderKey(), c.found);
    EXPECT_EQ(key->GetType(), c.type);
  }
  test_keys::Remove(f.enc.get());
  for (uint32_t peer_type : {0u, 4u}) {
    auto key = FolderEncryptionKey::FindByShareId(id.begin(), 20, peer_type);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->GetFolderKey(), other.rw);
    EXPECT_EQ(key->GetType(), peer_type == 4 ? kConnectionEncrypted : kConnectionReaders);
  }
  test_keys::Clear();
  EXPECT_FALSE(FolderEncryptionKey::FindByShareId(id.begin(), 20, 0));
}
