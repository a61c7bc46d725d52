// The key object every folder holds: how the folder is identified (share
// id), whether this device may change it, and how the key is saved with the
// folder's state. An unmanaged key stands on a folder key text (SyncSecret).
#pragma once

#include <cstdint>
#include <memory>

#include "crypto/SyncSecret.h"
#include "foundation/templates.h"

class BencEntity;
class FolderAccessCheck;
class FolderKey;

// What a folder key needs of a file entry to sign or verify it: its bencoded
// dictionary in the plain or the encrypted form, its owner time and its
// signature. The file index implements it.
class SignableEntry {
 public:
  // Writes the entry's dictionary: the encrypted form (with the key's secret)
  // or the plain form.
  virtual void WriteSignedForm(BencEntity& dict, bool encrypted, const FolderKey& key) const = 0;
  // Sets the owner time to the core's next event number.
  virtual void UpdateOwnerTime() = 0;
  virtual const uint8_t* GetSignature() const = 0;  // 64 bytes
  // The id of the user who wrote the version (32 bytes; zero outside
  // managed folders), its time and its path, for the access list's checks.
  virtual const uint8_t* GetUserBytes() const = 0;
  virtual int64_t GetTime() const = 0;
  virtual qstring GetPath() const = 0;
  // Stores the 64 bytes and marks the entry for the folder database.
  virtual void SetSignature(const uint8_t signature[64]) = 0;

 protected:
  ~SignableEntry() = default;
};

// The entry's dictionary in the chosen form, bencoded: the bytes a
// version's signature stands on.
CharBuffer SignedFormBytes(const SignableEntry& entry, bool encrypted, const FolderKey& key);

class FolderKey {
 public:
  enum Kind { kUnmanaged = 0, kManaged = 1 };

  virtual ~FolderKey() = default;
  virtual bool IsValid() const = 0;
  virtual int GetKind() const = 0;
  // The folder's network identity; empty for an invalid key.
  virtual Vector<uint8_t> GetShareId() const = 0;
  virtual bool CanWrite() const = 0;
  // Checks the entry's signature against the SHA-1 of its dictionary (the
  // encrypted form when the key can encrypt, else the plain form). A key
  // that knows no way to check accepts nothing.
  virtual bool VerifyEntry(const SignableEntry& /*entry*/) const { return false; }
  // VerifyEntry of every one of `count` entries into ok[i]. The entries are
  // only read, each by one thread: a key may share them out among a few.
  virtual void VerifyEntries(const SignableEntry* const* entries, size_t count, bool* ok) const;
  // Signs that digest into the entry (first moving its owner time on when
  // asked); false, the entry unchanged, when the key makes no signature.
  virtual bool SignEntry(SignableEntry& /*entry*/, bool /*update_owner_time*/) const { return false; }
  // The user whose versions this key writes (32 bytes); empty for a key
  // that names no user.
  virtual Vector<uint8_t> GetUserId() const { return Vector<uint8_t>(); }
  // The folder keeps the encrypted tree and serves encrypted peers.
  virtual bool CanEncrypt() const = 0;
  virtual bool IsV3() const = 0;
  // The text key behind an unmanaged key (callers check GetKind first).
  virtual std::shared_ptr<SyncSecret> GetSecret() const = 0;
  // Writes the key into the folder's saved dictionary.
  virtual bool Save(BencEntity& dict) const = 0;
  virtual bool IsInvitation() const = 0;
  // The id under which the folder's data is known on every device (info
  // hashes, database names, ".sync/ID"): for an unmanaged key the share id,
  // the same for every key of the folder's family.
  virtual Vector<uint8_t> GetReadOnlyId() const = 0;
  // The access list a managed key holds; null for every other key, and for a
  // managed key whose list is not attached.
  virtual const FolderAccessCheck* GetAccessCheck() const { return nullptr; }
};

class UnmanagedFolderKey : public FolderKey {
 public:
  // Parses the text; the key is invalid when no generation accepts it.
  explicit UnmanagedFolderKey(const char* text);
  // Restores from "secret" and "pub_key" of a saved dictionary.
  explicit UnmanagedFolderKey(const BencEntity& dict);

  bool IsValid() const override { return secret_ != nullptr; }
  int GetKind() const override { return kUnmanaged; }
  Vector<uint8_t> GetShareId() const override;
  bool CanWrite() const override { return secret_ && secret_->CanSign(); }
  // A first-generation key accepts every signature; a second- or third-
  // generation key without the folder's public key accepts none.
  bool VerifyEntry(const SignableEntry& entry) const override;
  // A message's worth of entries is checked by a few threads at once: each
  // check is an Ed25519 verification of about 70 us.
  void VerifyEntries(const SignableEntry* const* entries, size_t count, bool* ok) const override;
  bool SignEntry(SignableEntry& entry, bool update_owner_time) const override;
  bool CanEncrypt() const override { return secret_ && secret_->CanEncrypt(); }
  bool IsV3() const override { return secret_ && secret_->IsV3(); }
  std::shared_ptr<SyncSecret> GetSecret() const override { return secret_; }
  // "secret" = the key text with its address; "pub_key" = the public key a
  // read-only or encrypted key has accepted. Always true.
  bool Save(BencEntity& dict) const override;
  bool IsInvitation() const override { return secret_ && secret_->IsInvitation(); }
  Vector<uint8_t> GetReadOnlyId() const override { return GetShareId(); }

 private:
  std::shared_ptr<SyncSecret> secret_;
};

// A folder key made from a text, or null for a text no generation accepts.
std::shared_ptr<FolderKey> CreateUnmanagedFolderKey(const char* text);
