// The entries of a managed folder's access list: an access entry (a user
// takes part), a write entry (that user may change files) and an authority
// entry (a certificate that may sign entries). Each is signed with RSA-PSS by
// an authority certificate and carries the SHA-1 of its signed form; the
// version order decides which copy of an entry wins a merge.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/FolderAccessList.h"
#include "foundation/bencoding.h"
#include "foundation/templates.h"

class BaseACLEntry;
class SignableEntry;
class UserIdentity;
class X509SyncCertificate;

// Told of every change of an entry it holds (the list recomputes its hash).
class ACLEntryListener {
 public:
  virtual void OnEntryChanged(BaseACLEntry* entry) = 0;

 protected:
  ~ACLEntryListener() = default;
};

class BaseACLEntry : public AccessListEntry {
 public:
  static constexpr size_t kOwnerSize = 20;
  static constexpr size_t kHashSize = 20;

  virtual ~BaseACLEntry() = default;

  // A copy of the entry's own fields, sharing its identity or certificate.
  virtual std::shared_ptr<BaseACLEntry> Clone() const = 0;
  // Writes the signed keys ("main"); false when a key or certificate does not
  // serialise.
  virtual bool SerializeMain(BencEntity& dict) const;
  // {"main", "signature"} and, unless `without_hash`, "hash".
  bool Serialize(BencEntity& dict, bool without_hash) const;

  // Signs the current content with the signer certificate (owner = this
  // device, a fresh owner time); false, the signature left as it was, when
  // the signer holds no private key.
  bool Sign(const X509SyncCertificate& signer);
  // Recomputes the hash and tells the listener.
  void UpdateHash();
  // The signature over "main" is valid under the certificate (a CA).
  bool VerifySignature(const X509SyncCertificate& cert) const;
  // This (local) version wins over `remote` in a merge.
  bool IsNewerThan(const BaseACLEntry& remote) const;
  // Sets and re-signs the state (an access entry's revocation and its
  // restoring); nothing when the state is already that.
  bool SetState(int state, const X509SyncCertificate& signer, int64_t time);
  // The entry's three log lines.
  void Dump() const;

  int GetState() const override { return state_; }
  int64_t GetTime() const override { return time_; }
  const Vector<uint8_t>& GetIssuer() const override { return issuer_; }
  const Vector<uint8_t>& GetHash() const { return hash_; }
  const Vector<uint8_t>& GetSignatureValue() const { return signature_; }
  const Vector<uint8_t>& GetOwner() const { return owner_; }
  uint64_t GetOTime() const { return otime_; }
  void SetListener(ACLEntryListener* listener) { listener_ = listener; }
  void SetFolderShortId(uint16_t id) { short_id_ = id; }
  uint16_t GetFolderShortId() const { return short_id_; }

 protected:
  BaseACLEntry() = default;
  BaseACLEntry(const BaseACLEntry&) = default;
  // The common part of loading; false leaves the entry invalid (state 0).
  bool Load(const BencEntity& dict, bool recompute_hash);
  // The kind's own keys of "main"; false when they do not make an entry.
  virtual bool LoadMain(const BencEntity& main) = 0;
  // New entry: state valid, time (0: now), signed and hashed.
  bool Create(const X509SyncCertificate& signer, int64_t time, bool now_when_zero);
  // The bencoded "main" dictionary.
  CharBuffer MainBytes() const;

  Vector<uint8_t> hash_;
  ACLEntryListener* listener_ = nullptr;
  Vector<uint8_t> owner_;
  uint64_t otime_ = 0;
  int32_t state_ = kInvalid;
  int64_t time_ = 0;
  Vector<uint8_t> signature_;
  Vector<uint8_t> issuer_;
  uint16_t short_id_ = 0;
};

class AccessACLEntry : public BaseACLEntry {
 public:
  AccessACLEntry(std::shared_ptr<UserIdentity> identity, const X509SyncCertificate& signer, int64_t time);
  AccessACLEntry(const BencEntity& dict, bool recompute_hash);

  int GetType() const override { return kAccess; }
  Vector<uint8_t> GetId() const override;
  Vector<uint8_t> GetUserId() const override { return GetId(); }
  std::shared_ptr<BaseACLEntry> Clone() const override;
  bool SerializeMain(BencEntity& dict) const override;
  const std::shared_ptr<UserIdentity>& GetIdentity() const { return identity_; }

 private:
  AccessACLEntry(const AccessACLEntry&) = default;
  bool LoadMain(const BencEntity& main) override;
  std::shared_ptr<UserIdentity> identity_;
};

// What write and authority entries share: the signatures that stay
// acceptable after a revocation, and the one-way revocation itself.
class RevocableACLEntry : public BaseACLEntry {
 public:
  // State revoked with the given surviving signatures; false, nothing
  // changed, when already revoked or when the signer holds no private key.
  bool Revoke(const X509SyncCertificate& signer, std::vector<Vector<uint8_t>> signatures, int64_t time);
  const std::vector<Vector<uint8_t>>& GetValidSignatures() const { return valid_signatures_; }
  bool IsValidSignature(const uint8_t* bytes, size_t length) const;

 protected:
  RevocableACLEntry() = default;
  RevocableACLEntry(const RevocableACLEntry&) = default;
  void WriteValidSignatures(BencEntity& main) const;
  // False when "valid_signatures" is there but not a list of byte strings.
  bool ReadValidSignatures(const BencEntity& main);

  std::vector<Vector<uint8_t>> valid_signatures_;
};

class WriteACLEntry : public RevocableACLEntry {
 public:
  static constexpr size_t kIdSize = 8;

  // A write entry for the identity: a random id, time 0.
  WriteACLEntry(const UserIdentity& identity, const X509SyncCertificate& signer);
  WriteACLEntry(const BencEntity& dict, bool recompute_hash);

  int GetType() const override { return kWrite; }
  Vector<uint8_t> GetId() const override { return id_; }
  Vector<uint8_t> GetUserId() const override { return user_; }
  std::shared_ptr<BaseACLEntry> Clone() const override;
  bool SerializeMain(BencEntity& dict) const override;
  // The file version may stand under this entry (logged when not).
  bool CheckFileEntry(const SignableEntry& file) const;

 private:
  WriteACLEntry(const WriteACLEntry&) = default;
  bool LoadMain(const BencEntity& main) override;
  Vector<uint8_t> id_;
  Vector<uint8_t> user_;
};

class AuthorityACLEntry : public RevocableACLEntry {
 public:
  // `cert` may sign entries; the folder's creator passes the root as both.
  AuthorityACLEntry(std::shared_ptr<X509SyncCertificate> cert, const X509SyncCertificate& signer, int64_t time);
  AuthorityACLEntry(const BencEntity& dict, bool recompute_hash);

  int GetType() const override { return kAuthority; }
  // The certificate's subject id (40 bytes).
  Vector<uint8_t> GetId() const override;
  // The certificate's decoded common name (32 bytes).
  Vector<uint8_t> GetUserId() const override;
  std::shared_ptr<X509SyncCertificate> GetCertificate() const override { return cert_; }
  std::shared_ptr<BaseACLEntry> Clone() const override;
  bool SerializeMain(BencEntity& dict) const override;
  // This authority vouches for the entry: its signature verifies under the
  // certificate and, once this authority is revoked, was listed then.
  bool VerifyEntry(const BaseACLEntry& entry) const;

 private:
  AuthorityACLEntry(const AuthorityACLEntry&) = default;
  bool LoadMain(const BencEntity& main) override;
  std::shared_ptr<X509SyncCertificate> cert_;
};

// The log line prefix's folder tag and the ACL log category.
constexpr uint32_t kLogACL = 0x20000;
