// Managed folder keys: the share id from the root certificate, what such a
// key answers, and its saved form restored for the identity it was issued
// to.
#include "crypto/ManagedFolderKey.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/bencoding.h"
#include "foundation/hashes.h"
#include "tests/crypto/tls_support.h"

using namespace tls_test;

namespace {

std::string str(const Vector<uint8_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.begin()), size_t(v.size()));
}

// An identity as a managed key sees it: the id its certificates carry (the
// padded user name) and the private key of its access pair.
class StandInIdentity : public FolderKeyIdentity {
 public:
  StandInIdentity(const std::string& user, int key, bool full = true) : key_(key), full_(full) {
    std::vector<uint8_t> id = id_of(user);
    id_.append(id.data(), int64_t(id.size()));
  }
  bool IsValid() const override { return true; }
  const Vector<uint8_t>& GetIdBytes() const override { return id_; }
  bool HasPrivateKeys() const override { return full_; }
  std::shared_ptr<RSAPrivateKey> GetAccessPrivateKey() const override { return full_ ? keys(key_).priv : nullptr; }
  std::shared_ptr<RSAPrivateKey> GetAuthorityPrivateKey() const override { return nullptr; }
  Vector<uint8_t> SignWithFileKey(const uint8_t*, size_t) const override { return {}; }

 private:
  Vector<uint8_t> id_;
  int key_;
  bool full_;
};

}  // namespace

TEST(ManagedFolderKey, StandsOnItsCertificates) {
  auto root = make_root("folder");
  auto alice = std::make_shared<StandInIdentity>("alice", 1);
  auto key = std::make_shared<ManagedFolderKey>(alice, root, make_access(*root, "alice"));
  ASSERT_TRUE(key->IsValid());
  // Certificates alone carry TLS but make no valid key.
  EXPECT_FALSE(ManagedFolderKey(root, make_access(*root, "alice")).IsValid());
  EXPECT_EQ(key->GetKind(), FolderKey::kManaged);
  // The share id is Keccak-256 of the root's DER form; the read-only id its
  // SHA-256.
  SerializedBlob der = root->Serialize();
  Keccak256Hasher keccak;
  keccak.update(der.bytes.begin(), size_t(der.bytes.size()));
  EXPECT_EQ(str(key->GetShareId()), std::string(reinterpret_cast<const char*>(keccak.finish()), 32));
  EXPECT_EQ(str(key->GetReadOnlyId()), str(*root->GetFingerprint()));
  EXPECT_FALSE(key->CanWrite());
  EXPECT_FALSE(key->CanEncrypt());
  EXPECT_FALSE(key->IsV3());
  EXPECT_FALSE(key->IsInvitation());
  // Without authority entries the chain above the access certificate is the
  // root alone.
  CertificateChain chain = key->GetCertificateChain();
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0], root);
  // Another root makes another folder.
  auto other = make_root("other folder");
  EXPECT_NE(str(ManagedFolderKey(other, make_access(*other, "alice")).GetShareId()), str(key->GetShareId()));
}

TEST(ManagedFolderKey, SavedFormRoundTripsAndBadFormsStayInvalid) {
  auto root = make_root("folder");
  auto alice = std::make_shared<StandInIdentity>("alice", 1);
  ManagedFolderKey key(alice, root, make_access(*root, "alice"));
  BencEntity saved;
  saved.init_dict();
  ASSERT_TRUE(key.Save(saved));
  ManagedFolderKey loaded;
  ASSERT_TRUE(loaded.Load(saved, alice));
  EXPECT_TRUE(loaded.IsValid());
  EXPECT_EQ(str(loaded.GetShareId()), str(key.GetShareId()));
  EXPECT_EQ(str(loaded.GetAccessCertificate()->GetSubjectId()), str(key.GetAccessCertificate()->GetSubjectId()));
  // The private key is not part of the saved form: it comes with the user.
  EXPECT_EQ(loaded.GetAccessCertificate()->GetPrivateKey(), keys(1).priv);
  // Another user's identity, or this one without its private keys, gets no
  // key from it.
  for (const auto& other :
       {std::make_shared<StandInIdentity>("bob", 1), std::make_shared<StandInIdentity>("alice", 1, false)}) {
    ManagedFolderKey k;
    EXPECT_FALSE(k.Load(saved, other));
    EXPECT_FALSE(k.IsValid());
  }

  struct Case {
    const char* what;
    const char* drop;     // entry removed
    const char* garbage;  // entry replaced by bytes that do not decode
  } cases[] = {
      {"no access certificate", "access_cert", nullptr},
      {"no root certificate", "root_cert", nullptr},
      {"an access certificate that does not decode", nullptr, "access_cert"},
      {"a root certificate that does not decode", nullptr, "root_cert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BencEntity bad;
    bad.init_dict();
    ASSERT_TRUE(key.Save(bad));
    if (c.drop) bad.erase(c.drop);
    if (c.garbage) {
      bad.erase(c.garbage);
      bad.set_string(c.garbage, "not a certificate", 17);
    }
    ManagedFolderKey k;
    EXPECT_FALSE(k.Load(bad, alice));
    EXPECT_FALSE(k.IsValid());
    EXPECT_TRUE(k.GetShareId().empty());
  }
  // A key without certificates saves nothing.
  BencEntity none;
  none.init_dict();
  EXPECT_FALSE(ManagedFolderKey().Save(none));
  EXPECT_EQ(none.find("root_cert"), nullptr);
}
