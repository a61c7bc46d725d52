// Certificates for the tests and benchmarks of managed folders: a few RSA
// pairs made once per process, a folder's root and access certificates
// issued under it, managed keys over them, a stand-in access list that
// admits or refuses a chain by its user, and the key file a test node reads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "crypto/ManagedFolderKey.h"
#include "crypto/RsaKey.h"
#include "crypto/X509Cert.h"
#include "foundation/bencoding.h"

namespace tls_test {

struct KeyPair {
  std::shared_ptr<RSAPrivateKey> priv;
  std::shared_ptr<RSAPublicKey> pub;
};

// Key generation is slow: a few pairs, made once per process and shared by
// every certificate of the tests.
inline const KeyPair& keys(int which) {
  static KeyPair pairs[3];
  KeyPair& k = pairs[which];
  if (!k.priv) {
    RawRsaKey raw = RSAPrivateKey::Generate();
    k = {RSAPrivateKey::FromRaw(raw.get()), RSAPublicKey::FromRaw(raw.get())};
  }
  return k;
}

inline std::vector<uint8_t> id_of(const std::string& name) {
  std::vector<uint8_t> id(32, 0);
  memcpy(id.data(), name.data(), std::min<size_t>(name.size(), 32));
  return id;
}

// A folder's root certificate (carrying its private key).
inline std::shared_ptr<X509SyncCertificate> make_root(const std::string& name, int key = 0) {
  std::vector<uint8_t> id = id_of(name);
  return X509SyncCertificate::CreateSelfSigned(keys(key).priv, keys(key).pub, id.data(), id.size(), 1);
}

// A user's access certificate under `root`, with the user's private key
// attached unless asked otherwise.
inline std::shared_ptr<X509SyncCertificate> make_access(const X509SyncCertificate& root, const std::string& user,
                                                        int key = 1, bool with_private_key = true) {
  std::vector<uint8_t> id = id_of(user);
  auto cert = X509SyncCertificate::CreateWithIssuer(root, keys(key).pub, id.data(), id.size(), false, 7);
  if (cert && with_private_key) cert->SetPrivateKey(keys(key).priv);
  return cert;
}

// An access list that admits every chain whose last certificate's user is
// not refused, and counts what it was asked.
class StandInAccessList : public FolderAccessCheck {
 public:
  std::set<std::string> refused;
  mutable int checks = 0;
  mutable size_t last_chain_length = 0;

  bool CheckCertificatesChain(const CertificateChain& chain) const override {
    checks++;
    last_chain_length = chain.size();
    if (chain.empty()) return false;
    const Vector<uint8_t>& cn = chain.back()->GetSubjectCN();
    std::string user(reinterpret_cast<const char*>(cn.begin()), size_t(cn.size()));
    return refused.count(user.substr(0, user.find('\0'))) == 0;
  }
};

// A managed key for `user` of the folder of `root`, with an access list.
inline std::shared_ptr<ManagedFolderKey> managed_key(
    const std::shared_ptr<X509SyncCertificate>& root, const std::string& user,
    std::shared_ptr<StandInAccessList> acl = std::make_shared<StandInAccessList>(), int key = 1) {
  auto k = std::make_shared<ManagedFolderKey>(root, make_access(*root, user, key));
  k->SetACL(acl);
  return k;
}

// A key file for the test node: the folder's root, the user's access
// certificate and its private key, as DER.
inline std::string write_key_file(const std::string& dir, const X509SyncCertificate& root, const std::string& user,
                                  int key) {
  auto access = make_access(root, user, key);
  BencEntity d;
  d.init_dict();
  d.set_bytes("root_cert", root.Serialize().bytes);
  d.set_bytes("access_cert", access->Serialize().bytes);
  d.set_bytes("access_key", keys(key).priv->Serialize().bytes);
  CharBuffer bytes;
  d.serialize_to(bytes);
  std::string path = dir + "/" + user + ".key";
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(bytes.begin(), 1, size_t(bytes.size()), f);
  fclose(f);
  return path;
}

}  // namespace tls_test
