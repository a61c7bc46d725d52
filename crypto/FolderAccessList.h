// What a managed folder key needs of the folder's signed access list: whether
// a peer's certificate chain may connect, the entries of this user (read
// through a small view), and the check of a file version a user signed. The
// list itself lives in a layer above and attaches itself to the key.
#pragma once

#include <cstdint>
#include <memory>

#include "crypto/X509Cert.h"
#include "foundation/templates.h"

class FolderKey;
class SignableEntry;

// One entry of the list as the key reads it.
class AccessListEntry {
 public:
  enum Type { kAccess = 1, kWrite = 2, kAuthority = 3 };
  enum State { kInvalid = 0, kValid = 1, kRevoked = 2 };

  virtual int GetType() const = 0;
  // The entry's key in the list.
  virtual Vector<uint8_t> GetId() const = 0;
  // The 32-byte id of the user the entry is about.
  virtual Vector<uint8_t> GetUserId() const = 0;
  virtual int GetState() const = 0;
  virtual int64_t GetTime() const = 0;
  // The subject id of the certificate that signed the entry.
  virtual const Vector<uint8_t>& GetIssuer() const = 0;
  // An authority entry's certificate; null for the other kinds.
  virtual std::shared_ptr<X509SyncCertificate> GetCertificate() const { return nullptr; }

 protected:
  ~AccessListEntry() = default;
};

class FolderAccessCheck {
 public:
  virtual ~FolderAccessCheck() = default;
  // A peer's chain (the top first, the peer's own certificate last) may
  // connect. Called on the network thread.
  virtual bool CheckCertificatesChain(const CertificateChain& chain) const = 0;

  // Look-ups under the core lock; the answers point into the list and stay
  // valid until it next changes.
  virtual const AccessListEntry* FindAccessEntry(const Vector<uint8_t>& /*user*/) const { return nullptr; }
  virtual const AccessListEntry* FindValidWriteEntryForUser(const Vector<uint8_t>& /*user*/) const { return nullptr; }
  virtual const AccessListEntry* FindValidAuthorityEntryForUser(const Vector<uint8_t>& /*user*/) const {
    return nullptr;
  }
  // The authority entry stored under a certificate's subject id.
  virtual const AccessListEntry* FindAuthorityEntry(const Vector<uint8_t>& /*id*/) const { return nullptr; }
  // The file version's signature is its user's, and a write entry of that
  // user lets it stand; `key` writes the version's plain form.
  virtual bool VerifyFileSignature(const SignableEntry& /*entry*/, const FolderKey& /*key*/) const { return false; }
  // Some write entry of the version's user lets it stand (its signature is
  // not looked at): what a recheck after a change of the list asks.
  virtual bool HasValidWriteForFile(const SignableEntry& /*entry*/) const { return false; }
};
