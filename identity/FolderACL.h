// The signed access list of one managed folder: its entries, the root
// certificate every signature chains to, and one hash for the whole list.
// It answers who may take part and write, whether a peer's certificate chain
// may connect (on the network thread, from an immutable copy the sync thread
// replaces after each change), whether a user's file version may stand, and
// runs the list's side of the exchange with a peer in a merge.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "crypto/FolderAccessList.h"
#include "identity/ACLEntry.h"
#include "identity/ACLTable.h"
#include "sync/StoredAccessList.h"

class FolderACL : public ACLEntryListener, public FolderAccessCheck, public StoredAccessList {
 public:
  // The signatures of the folder's file versions by `user` at or after
  // `since`: they stay acceptable after the user's write entry is revoked.
  using FileSignatures = std::function<std::vector<Vector<uint8_t>>(const Vector<uint8_t>& user, int64_t since)>;

  // An empty list (empty hash until the first entry).
  explicit FolderACL(std::shared_ptr<X509SyncCertificate> root);
  // The saved form {"entries", "hash"}; signatures are not checked here.
  FolderACL(std::shared_ptr<X509SyncCertificate> root, const BencEntity& dict, FolderACLListener* listener);
  ~FolderACL() override;
  FolderACL(const FolderACL&) = delete;
  FolderACL& operator=(const FolderACL&) = delete;

  bool Save(BencEntity& dict) const override;
  void SetFolderShortId(uint16_t id);
  void SetListener(FolderACLListener* listener) override { listener_ = listener; }
  void SetFileSignatures(FileSignatures source) { file_signatures_ = std::move(source); }
  // A new list with the same root and a copy of every entry.
  std::unique_ptr<FolderACL> Copy() const;

  // ---- changes (sync thread, core lock) ----
  // Puts the entry under its id. An entry it replaces is let go by the list
  // but lives on while anything else still holds it.
  void AddEntry(std::shared_ptr<BaseACLEntry> entry);
  void UpdateHash();
  bool RevokeAuthority(AuthorityACLEntry& signer, AuthorityACLEntry& target, int64_t time);
  bool RevokeWrite(AuthorityACLEntry& signer, WriteACLEntry& target, int64_t time);

  // ---- look-ups (core lock) ----
  const AccessListEntry* FindAccessEntry(const Vector<uint8_t>& user) const override;
  const AccessListEntry* FindAuthorityEntry(const Vector<uint8_t>& id) const override;
  const AccessListEntry* FindValidAuthorityEntryForUser(const Vector<uint8_t>& user) const override;
  const AccessListEntry* FindValidWriteEntryForUser(const Vector<uint8_t>& user) const override;
  BaseACLEntry* FindLatestEntryForUser(const Vector<uint8_t>& user) const;
  // The entry stored under the id, to hold beyond the next change.
  std::shared_ptr<BaseACLEntry> GetEntry(const Vector<uint8_t>& id) const;
  bool CheckAccessNotRevoked(const X509SyncCertificate& cert) const;

  // ---- checks ----
  std::shared_ptr<BaseACLEntry> BuildEntry(const BencEntity& dict, bool recompute_hash) const;
  bool VerifyEntrySignature(const BaseACLEntry& entry) const;
  // Removed entries leave the list and are handed to `removed`.
  bool Verify(std::vector<std::shared_ptr<BaseACLEntry>>* removed);
  // Any thread: reads the last published copy of the list.
  bool CheckCertificatesChain(const CertificateChain& chain) const override;
  bool VerifyFileSignature(const SignableEntry& file, const FolderKey& key) const override;
  bool HasValidWriteForFile(const SignableEntry& file) const override;
  void DumpEntries() const { table_.DumpEntries(); }

  // ---- exchange with a peer (MergeAccessList) ----
  Vector<uint8_t> GetHash() const override { return hash_; }
  bool HasValidAccess(const Vector<uint8_t>& user_id) const override;
  void GetNodes(BencEntity& list) const override;
  void CompareNodes(const BencEntity& nodes, std::vector<Vector<uint8_t>>& wanted, BencEntity& to_send) const override;
  void GetEntries(const BencEntity& ids, BencEntity& out) const override;
  bool ProcessEntries(const BencEntity& entries, bool requester, BencEntity& newer) override;

  const ACLTable& table() const { return table_; }
  const std::shared_ptr<X509SyncCertificate>& GetRootCertificate() const { return table_.root(); }

  void OnEntryChanged(BaseACLEntry* entry) override;

 private:
  void Adopt(BaseACLEntry& entry);
  // Publishes an immutable copy of the table for the network thread.
  void Publish();

  ACLTable table_;
  Vector<uint8_t> hash_;
  FolderACLListener* listener_ = nullptr;
  FileSignatures file_signatures_;
  mutable std::mutex published_mutex_;
  std::shared_ptr<const ACLTable> published_;
};
