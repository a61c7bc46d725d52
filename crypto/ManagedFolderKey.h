// The key of a managed folder: the folder's root certificate, this user's
// access certificate, the user identity it was issued to, and the folder's
// signed access list. The share id derives from the root; whether this
// device may write, and which file versions stand, the list decides: a file
// version is signed with the identity's file key.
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
  // Over the identity, the root and the identity's access certificate;
  // computes the share id.
  ManagedFolderKey(std::shared_ptr<FolderKeyIdentity> identity, std::shared_ptr<X509SyncCertificate> root,
                   std::shared_ptr<X509SyncCertificate> access);
  // Certificates alone: enough for TLS connections, never a valid key.
  ManagedFolderKey(std::shared_ptr<X509SyncCertificate> root, std::shared_ptr<X509SyncCertificate> access);

  // Restores the key for the identity: the certificates (LoadCertificates),
  // then the access certificate must be the identity's and the identity must
  // hold its private keys; the access private key is attached. False, the
  // key left invalid, at the first step that fails.
  bool Load(const BencEntity& dict, std::shared_ptr<FolderKeyIdentity> identity);
  // Restores both certificates from "access_cert" and "root_cert"; false
  // when either is missing or does not decode.
  bool LoadCertificates(const BencEntity& dict);
  void SetAccessPrivateKey(const std::shared_ptr<RSAPrivateKey>& key);

  // The identity is valid and both certificates carry their public keys.
  bool IsValid() const override;
  int GetKind() const override { return kManaged; }
  // Keccak-256 of the root certificate's DER form (32 bytes).
  Vector<uint8_t> GetShareId() const override { return share_id_; }
  // The list holds a valid write entry of the identity whose time has come.
  bool CanWrite() const override;
  // The list accepts the version: its user's signature and write entry.
  bool VerifyEntry(const SignableEntry& entry) const override;
  // Signs the version's plain form with the identity's file key, when this
  // device may write.
  bool SignEntry(SignableEntry& entry, bool update_owner_time) const override;
  Vector<uint8_t> GetUserId() const override;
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
  const FolderAccessCheck* GetAccessCheck() const override { return acl_.get(); }
  const std::shared_ptr<FolderKeyIdentity>& GetIdentity() const { return identity_; }
  const std::shared_ptr<X509SyncCertificate>& GetRootCertificate() const { return root_; }
  const std::shared_ptr<X509SyncCertificate>& GetAccessCertificate() const { return access_; }

  // The identity's entries in the list: its access entry, its valid write
  // and authority entries (null when none).
  const AccessListEntry* FindAccessEntry() const;
  const AccessListEntry* FindWriteEntry() const;
  const AccessListEntry* FindAuthorityEntry() const;
  // The identity's valid authority certificate with its authority private
  // key attached, so that it can sign; null when it has none.
  std::shared_ptr<X509SyncCertificate> GetAuthorityCertificate() const;
  // Appends the entry and, depth first, the authority entries that signed it
  // and issued its certificate; an entry already there ends a branch.
  void CollectAuthorityChain(const AccessListEntry* entry, std::vector<const AccessListEntry*>& out) const;
  // The authority entries from the certificate's issuer up to the root.
  std::vector<const AccessListEntry*> GetAuthorityPath(const X509SyncCertificate& cert) const;
  // The certificates a TLS peer presents above its access certificate: the
  // root, then the authorities between it and the access certificate, from
  // the top down.
  CertificateChain GetCertificateChain() const;

 private:
  void UpdateShareId();

  std::shared_ptr<X509SyncCertificate> root_;
  std::shared_ptr<X509SyncCertificate> access_;
  std::shared_ptr<FolderKeyIdentity> identity_;
  std::shared_ptr<FolderAccessCheck> acl_;
  Vector<uint8_t> share_id_;
};
