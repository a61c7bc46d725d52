// Managed folder keys: the share id from the root certificate, what such a
// key answers, and its saved form.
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

}  // namespace

TEST(ManagedFolderKey, StandsOnItsCertificates) {
  auto root = make_root("folder");
  auto key = std::make_shared<ManagedFolderKey>(root, make_access(*root, "alice"));
  ASSERT_TRUE(key->IsValid());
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
  EXPECT_NE(str(ManagedFolderKey(other, make_access(*other, "alice")).GetShareId()),
            str(key->GetShareId()));
}

TEST(ManagedFolderKey, SavedFormRoundTripsAndBadFormsStayInvalid) {
  auto root = make_root("folder");
  ManagedFolderKey key(root, make_access(*root, "alice"));
  BencEntity saved;
  saved.init_dict();
  ASSERT_TRUE(key.Save(saved));
  ManagedFolderKey loaded;
  ASSERT_TRUE(loaded.Load(saved));
  EXPECT_TRUE(loaded.IsValid());
  EXPECT_EQ(str(loaded.GetShareId()), str(key.GetShareId()));
  EXPECT_EQ(str(loaded.GetAccessCertificate()->GetSubjectId()),
            str(key.GetAccessCertificate()->GetSubjectId()));
  // The private key is not part of the saved form: it comes with the user.
  EXPECT_EQ(loaded.GetAccessCertificate()->GetPrivateKey(), nullptr);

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
    EXPECT_FALSE(k.Load(bad));
    EXPECT_FALSE(k.IsValid());
    EXPECT_TRUE(k.GetShareId().empty());
  }
  // A key without certificates saves nothing.
  BencEntity none;
  none.init_dict();
  EXPECT_FALSE(ManagedFolderKey().Save(none));
  EXPECT_EQ(none.find("root_cert"), nullptr);
}
