// The table of a managed folder's access list with the checks that read it
// alone: look-ups, the signature walk of one entry, the whole-list check and
// the check of a peer's certificate chain. The list keeps one table it
// changes, trial copies for merges, and immutable copies that the network
// thread reads while the sync thread goes on changing the list.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/X509Cert.h"
#include "foundation/templates.h"
#include "identity/ACLEntry.h"

class ACLTable {
 public:
  using Entries = std::map<std::string, std::shared_ptr<BaseACLEntry>>;
  // How far the issuer walk of one entry goes before it counts as a cycle.
  static constexpr int kMaxIssuerDepth = 32;

  explicit ACLTable(std::shared_ptr<X509SyncCertificate> root, uint16_t short_id = 0);

  static std::string Key(const Vector<uint8_t>& id);

  BaseACLEntry* Find(const Vector<uint8_t>& id) const;
  AuthorityACLEntry* FindAuthority(const Vector<uint8_t>& id) const;
  AccessACLEntry* FindAccess(const Vector<uint8_t>& user) const;
  AuthorityACLEntry* FindValidAuthorityForUser(const Vector<uint8_t>& user) const;
  WriteACLEntry* FindValidWriteForUser(const Vector<uint8_t>& user) const;
  // The entry about the user with the greatest time (the first on a tie).
  BaseACLEntry* FindLatestForUser(const Vector<uint8_t>& user) const;

  void Put(std::shared_ptr<BaseACLEntry> entry);
  // Takes the entry out and hands it over.
  std::shared_ptr<BaseACLEntry> Take(const Vector<uint8_t>& id);

  // The entry's signature is vouched for by the root or by authority
  // entries that chain to it (logged when not).
  bool VerifyEntrySignature(const BaseACLEntry& entry) const;
  // Checks every entry, issuers before what they signed; failures leave the
  // table and go to `removed`. True when none failed.
  bool Verify(std::vector<std::shared_ptr<BaseACLEntry>>* removed);
  // A peer's chain (root first, its access certificate last) is backed by
  // the table and its user's access is not revoked.
  bool CheckCertificatesChain(const CertificateChain& chain) const;
  // False only when the certificate's user has a revoked access entry.
  bool CheckAccessNotRevoked(const X509SyncCertificate& cert) const;
  void DumpEntries() const;

  const Entries& entries() const { return entries_; }
  const std::shared_ptr<X509SyncCertificate>& root() const { return root_; }
  uint16_t short_id() const { return short_id_; }
  void set_short_id(uint16_t id);

 private:
  bool VerifyAuthorityChain(const AuthorityACLEntry& entry) const;
  // How many authority entries of the table stand above the entry's
  // signature (capped past kMaxIssuerDepth; a self-signed entry counts 0).
  int SignerDepth(const BaseACLEntry& entry) const;

  std::shared_ptr<X509SyncCertificate> root_;
  Vector<uint8_t> root_id_;
  uint16_t short_id_ = 0;
  Entries entries_;
};
