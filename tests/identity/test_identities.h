// Identities for the tests of the identity layer: key generation is slow, so
// a few full identities are made once per process and shared. Also the root
// certificate a managed folder gets from its creator's authority key.
#pragma once

#include <memory>

#include "crypto/X509Cert.h"
#include "foundation/bencoding.h"
#include "identity/UserIdentity.h"

namespace ident_test {

// Full identities 0..3 ("owner", "invitee", "third", "fourth").
inline std::shared_ptr<UserIdentity> user(int which) {
  static const char* names[] = {"owner", "invitee", "third", "fourth"};
  static std::shared_ptr<UserIdentity> made[4];
  if (!made[which]) made[which] = std::make_shared<UserIdentity>(names[which]);
  return made[which];
}

// The stored form (full, or public when `with_private` is false).
inline BencEntity stored(const UserIdentity& identity, bool with_private = true) {
  BencEntity dict;
  dict.init_dict();
  if (with_private)
    identity.Save(dict);
  else
    identity.SavePublic(dict);
  return dict;
}

// The folder root of `owner`'s authority key (with its private key).
inline std::shared_ptr<X509SyncCertificate> make_root(const UserIdentity& owner) {
  const Vector<uint8_t>& id = owner.GetIdBytes();
  return X509SyncCertificate::CreateSelfSigned(owner.GetAuthorityPrivateKey(), owner.GetAuthorityPublicKey(),
                                               id.begin(), size_t(id.size()), 1);
}

}  // namespace ident_test
