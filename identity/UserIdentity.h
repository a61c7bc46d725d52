// A user: a display name, three key pairs (RSA access and authority keys,
// an Ed25519 file key) and the id derived from the three public keys. The
// device's own identity is full (private keys too); other users' identities
// are public. A stored identity that does not load keeps its dictionary as it
// was read, so that the state file writes it back unchanged.
#pragma once

#include <memory>

#include "crypto/FolderKeyIdentity.h"
#include "foundation/bencoding.h"
#include "foundation/templates.h"

class ED25519PrivateKey;
class ED25519PublicKey;
class RSAPublicKey;
class SyncSerializer;

class UserIdentity : public FolderKeyIdentity {
 public:
  static constexpr size_t kIdSize = 32;

  // A new full identity for the name (new key pairs); not valid when a key
  // could not be generated.
  explicit UserIdentity(const char* user_name);
  // The stored form, public or full; not valid when it does not load.
  explicit UserIdentity(const BencEntity& dict);
  ~UserIdentity() override;

  bool IsValid() const override;
  // Base32 of the id (52 characters); empty while not valid.
  const qstring& GetId() const { return id_text_; }
  const Vector<uint8_t>& GetIdBytes() const override { return id_; }
  const qstring& GetUserName() const { return name_; }
  bool HasPrivateKeys() const override;

  std::shared_ptr<RSAPublicKey> GetAccessPublicKey() const { return access_public_; }
  std::shared_ptr<RSAPublicKey> GetAuthorityPublicKey() const { return authority_public_; }
  std::shared_ptr<ED25519PublicKey> GetFilePublicKey() const { return file_public_; }
  std::shared_ptr<RSAPrivateKey> GetAccessPrivateKey() const override { return access_private_; }
  std::shared_ptr<RSAPrivateKey> GetAuthorityPrivateKey() const override { return authority_private_; }
  Vector<uint8_t> SignWithFileKey(const uint8_t* bytes, size_t length) const override;

  // Writes "name" and "public_keys" into the dictionary; false when a key
  // does not serialise (the keys after it are not written).
  bool SavePublic(BencEntity& dict) const;
  // SavePublic, then "private_keys" when all three private keys are held.
  bool Save(BencEntity& dict) const;
  // The state file's value: the dictionary of Save, or the stored one of an
  // identity that did not load, byte for byte. False when there is neither.
  bool Save(SyncSerializer& out) const;

  friend bool operator==(const UserIdentity& a, const UserIdentity& b) {
    return a.IsValid() == b.IsValid() && a.id_text_ == b.id_text_;
  }
  friend bool operator!=(const UserIdentity& a, const UserIdentity& b) { return !(a == b); }

 private:
  bool Load(const BencEntity& dict);
  void ComputeId();

  qstring name_;
  Vector<uint8_t> id_;
  qstring id_text_;
  std::shared_ptr<RSAPublicKey> access_public_;
  std::shared_ptr<RSAPrivateKey> access_private_;
  std::shared_ptr<RSAPublicKey> authority_public_;
  std::shared_ptr<RSAPrivateKey> authority_private_;
  std::shared_ptr<ED25519PublicKey> file_public_;
  std::shared_ptr<ED25519PrivateKey> file_private_;
  BencEntity stored_;  // only for an identity read that did not load
};
