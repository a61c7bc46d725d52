// What a managed folder key needs of the user identity its access
// certificate was issued to: the identity's id, its private keys and its
// file-signing key. The identity itself lives in a layer above and
// implements this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/templates.h"

class RSAPrivateKey;

class FolderKeyIdentity {
 public:
  virtual ~FolderKeyIdentity() = default;

  // A name and the three public keys are present.
  virtual bool IsValid() const = 0;
  // The 32-byte identity id (empty while the identity is incomplete).
  virtual const Vector<uint8_t>& GetIdBytes() const = 0;
  // The access, authority and file private keys are all present.
  virtual bool HasPrivateKeys() const = 0;
  virtual std::shared_ptr<RSAPrivateKey> GetAccessPrivateKey() const = 0;
  virtual std::shared_ptr<RSAPrivateKey> GetAuthorityPrivateKey() const = 0;
  // The 64-byte Ed25519 signature of the bytes with the file key; empty
  // without that key.
  virtual Vector<uint8_t> SignWithFileKey(const uint8_t* bytes, size_t length) const = 0;
};
