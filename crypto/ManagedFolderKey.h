// The key of a managed folder: the folder's root certificate and this user's
// access certificate (with its private key), the folder's access list that
// decides which certificate chains may connect, and the share id derived
// from the root. The user identity behind the access certificate is not held
// yet: such a key names and saves the folder and runs its TLS connections,
// but writes, signs and verifies no file entry.
#pragma once

#include <memory>
#include <vector>

#include "crypto/FolderAccessList.h"
#include "crypto/FolderKey.h"
#include "crypto/FolderKeyIdentity.h"
#include "crypto/X509Cert.h"

class ManagedFolderKey : public FolderKey {
 public:
  // An empty key; Load fills it.
  ManagedFolderKey() = default;
  // Over the root and this user's access certificate; computes the share id.
  ManagedFolderKey(std::shared_ptr<X509SyncCertificate> root,
                   std::shared_ptr<X509SyncCertificate> access);

  // Restores both certificates from "access_cert" and "root_cert"; false,
  // the key left invalid, when either is missing or does not decode. The
  // access certificate's private key comes with the user identity, which
  // attaches it (SetAccessPrivateKey).
  bool Load(const BencEntity& dict);
  void SetAccessPrivateKey(const std::shared_ptr<RSAPrivateKey>& key);

  // Both certificates are present and carry their public keys.
  bool IsValid() const override;
  int GetKind() const override { return kManaged; }
  // Keccak-256 of the root certificate's DER form (32 bytes).
  Vector<uint8_t> GetShareId() const override { return share_id_; }
  bool CanWrite() const override { return false; }
  bool CanEncrypt() const override { return false; }
  bool IsV3() const override { return false; }
  // Not reached: callers check the kind first.
  std::shared_ptr<SyncSecret> GetSecret() const override;
  // "access_cert" and "root_cert" as DER; false, nothing written, when
  // either does not serialise.
  bool Save(BencEntity& dict) const override;
  bool IsInvitation() const override { return false; }
  // SHA-256 of the root certificate.
  Vector<uint8_t> GetReadOnlyId() const override;

  void SetACL(std::shared_ptr<FolderAccessCheck> acl) { acl_ = std::move(acl); }
  const std::shared_ptr<FolderAccessCheck>& GetACL() const { return acl_; }
  const std::shared_ptr<X509SyncCertificate>& GetRootCertificate() const { return root_; }
  const std::shared_ptr<X509SyncCertificate>& GetAccessCertificate() const { return access_; }
  // The certificates a TLS peer presents above its access certificate: the
  // root, followed by the authorities between it and the access
  // certificate (none while the list has no authority entries).
  CertificateChain GetCertificateChain() const;

 private:
  void UpdateShareId();

  std::shared_ptr<X509SyncCertificate> root_;
  std::shared_ptr<X509SyncCertificate> access_;
  std::shared_ptr<FolderAccessCheck> acl_;
  Vector<uint8_t> share_id_;
};
