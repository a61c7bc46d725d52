// A managed folder's access list for the tests: the owner's root certificate,
// access and authority certificates issued under it, the list the folder's
// creator starts with, a stand-in file version, and the device whose id
// signs (two devices of one process take turns).
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "crypto/FolderKey.h"
#include "crypto/X509Cert.h"
#include "foundation/FoundationSettings.h"
#include "foundation/bencoding.h"
#include "identity/ACLEntry.h"
#include "identity/FolderACL.h"
#include "tests/identity/test_identities.h"

namespace acl_test {

using ident_test::make_root;
using ident_test::user;

// Makes entries signed from now on carry device `n`'s id as owner.
inline void act_as_device(uint8_t n) {
  uint8_t id[20];
  memset(id, 0xD0 + n, sizeof id);
  foundation_settings::set_peer_id(id);
}

// `holder`'s access certificate issued by `issuer`, with its private key.
inline std::shared_ptr<X509SyncCertificate> make_access_cert(const X509SyncCertificate& issuer,
                                                             const UserIdentity& holder) {
  const Vector<uint8_t>& id = holder.GetIdBytes();
  auto cert = X509SyncCertificate::CreateWithIssuer(issuer, holder.GetAccessPublicKey(), id.begin(), size_t(id.size()),
                                                    false, 2);
  if (cert) cert->SetPrivateKey(holder.GetAccessPrivateKey());
  return cert;
}

// `holder`'s authority certificate issued by `issuer`, with its private key.
inline std::shared_ptr<X509SyncCertificate> make_authority_cert(const X509SyncCertificate& issuer,
                                                                const UserIdentity& holder, uint64_t serial = 3) {
  const Vector<uint8_t>& id = holder.GetIdBytes();
  auto cert = X509SyncCertificate::CreateWithIssuer(issuer, holder.GetAuthorityPublicKey(), id.begin(),
                                                    size_t(id.size()), true, serial);
  if (cert) cert->SetPrivateKey(holder.GetAuthorityPrivateKey());
  return cert;
}

inline std::shared_ptr<UserIdentity> public_of(const UserIdentity& identity) {
  return std::make_shared<UserIdentity>(ident_test::stored(identity, false));
}

// The list a folder's creator starts with: its access, write and authority
// entries, all signed by the root; then the invitee's access entry.
struct Folder {
  std::shared_ptr<X509SyncCertificate> root = make_root(*user(0));
  std::unique_ptr<FolderACL> acl = std::make_unique<FolderACL>(root);

  Folder() {
    acl->AddEntry(std::make_shared<AccessACLEntry>(public_of(*user(0)), *root, 0));
    acl->AddEntry(std::make_shared<WriteACLEntry>(*user(0), *root));
    acl->AddEntry(std::make_shared<AuthorityACLEntry>(root, *root, 0));
    acl->AddEntry(std::make_shared<AccessACLEntry>(public_of(*user(1)), *root, 0));
  }
};

// The entry's dictionary (without "hash", as sent to a peer).
inline BencEntity sent_form(const BaseACLEntry& entry) {
  BencEntity dict;
  entry.Serialize(dict, true);
  return dict;
}

// A file version as the access list sees it.
class FakeFile : public SignableEntry {
 public:
  FakeFile(const Vector<uint8_t>& user, int64_t time) : time_(time) {
    memcpy(user_, user.begin(), 32);
    memset(signature_, 0, sizeof signature_);
  }
  void WriteSignedForm(BencEntity& dict, bool, const FolderKey&) const override {
    dict.set_string("path", "a/file.txt");
    dict.set_int64("time", time_);
    dict.set_bytes("user", Vector<uint8_t>(user_vector()));
  }
  void UpdateOwnerTime() override { otime_updates++; }
  const uint8_t* GetSignature() const override { return signature_; }
  void SetSignature(const uint8_t signature[64]) override { memcpy(signature_, signature, 64); }
  const uint8_t* GetUserBytes() const override { return user_; }
  int64_t GetTime() const override { return time_; }
  qstring GetPath() const override { return "a/file.txt"; }
  void SetUser(const Vector<uint8_t>& user) { memcpy(user_, user.begin(), 32); }

  int otime_updates = 0;

 private:
  Vector<uint8_t> user_vector() const {
    Vector<uint8_t> v;
    v.append(user_, 32);
    return v;
  }
  uint8_t user_[32];
  uint8_t signature_[64];
  int64_t time_;
};

}  // namespace acl_test
