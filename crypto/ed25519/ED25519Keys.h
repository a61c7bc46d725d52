// Ed25519 key objects: a public key that verifies, and a private key (a
// 32-byte seed with its derived public key) that signs. Both serialise to
// their 32 bytes; a private key is stored as its seed only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/ISerializable.h"
#include "foundation/templates.h"

class ED25519PublicKey final : public ISerializable {
 public:
  // Keeps the bytes only when there are exactly 32; otherwise the key is empty.
  explicit ED25519PublicKey(const Vector<uint8_t>& bytes);
  ED25519PublicKey(const uint8_t* bytes, size_t length);

  bool IsValid() const { return !key_.empty(); }
  const Vector<uint8_t>& bytes() const { return key_; }
  SerializedBlob Serialize() const override;
  // False for an empty key or a signature that is not 64 bytes.
  bool Verify(const uint8_t* message, size_t length, const uint8_t* signature, size_t signature_length = 64) const;

 private:
  Vector<uint8_t> key_;
};

class ED25519PrivateKey final : public ISerializable {
 public:
  // A new key from 32 bytes of the system's random source (fatal without them).
  ED25519PrivateKey();
  // With exactly 32 bytes: that seed; otherwise an empty key.
  explicit ED25519PrivateKey(const Vector<uint8_t>& seed);
  ~ED25519PrivateKey();
  ED25519PrivateKey(const ED25519PrivateKey&) = default;
  ED25519PrivateKey& operator=(const ED25519PrivateKey&) = default;

  void DerivePublicKey();
  bool IsValid() const { return !seed_.empty() && !public_key_.empty(); }
  SerializedBlob Serialize() const override;
  // The 64-byte signature; empty for an incomplete key (reported).
  Vector<uint8_t> Sign(const uint8_t* message, size_t length) const;
  // Null for an incomplete key (reported).
  std::shared_ptr<ED25519PublicKey> GetPublicKey() const;

 private:
  Vector<uint8_t> seed_;
  Vector<uint8_t> public_key_;
};
