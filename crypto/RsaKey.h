// RSA keys of user identities and managed folders: 2048-bit pairs kept in
// their PKCS#1 DER forms, OAEP encryption to hand a folder key to another
// device, all through OpenSSL's EVP interfaces.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/ISerializable.h"
#include "foundation/templates.h"

struct RawRsaKeyFree {
  void operator()(EVP_PKEY* key) const;
};
// A raw key pair as generated, before it becomes key objects.
using RawRsaKey = std::unique_ptr<EVP_PKEY, RawRsaKeyFree>;

constexpr int kRsaKeyBits = 2048;
constexpr int kRsaKeyBytes = kRsaKeyBits / 8;
// OAEP with SHA-1 takes at most key size - 42 bytes (214 for 2048 bits).
constexpr int kRsaOaepOverhead = 42;

class RSAKey : public ISerializable {
 public:
  virtual ~RSAKey();
  RSAKey(const RSAKey&) = delete;
  RSAKey& operator=(const RSAKey&) = delete;

  bool IsValid() const { return key_ != nullptr; }
  // The OpenSSL key (owned by this object), null when empty.
  EVP_PKEY* GetKey() const { return key_; }
  // Modulus size in bytes, 0 when empty.
  int GetSize() const;

 protected:
  RSAKey() = default;
  EVP_PKEY* key_ = nullptr;
};

class RSAPublicKey : public RSAKey {
 public:
  // From DER of a PKCS#1 RSAPublicKey; an empty key when it does not decode.
  RSAPublicKey(const uint8_t* der, size_t length);
  // Takes a reference to an OpenSSL key that must be an RSA key; only its
  // public part is used.
  static std::shared_ptr<RSAPublicKey> FromKey(EVP_PKEY* key);
  // The public part of a raw pair, through its DER form; null on failure.
  static std::shared_ptr<RSAPublicKey> FromRaw(const EVP_PKEY* raw);

  // DER of the PKCS#1 RSAPublicKey.
  SerializedBlob Serialize() const override;
  // RSA-OAEP (SHA-1): key-size bytes out. Input of key size - 42 bytes or
  // more is refused (logged assertion); empty result on any failure.
  Vector<uint8_t> Encrypt(const uint8_t* bytes, size_t length) const;

 private:
  RSAPublicKey() = default;
};

class RSAPrivateKey : public RSAKey {
 public:
  // From DER of a PKCS#1 RSAPrivateKey; an empty key when it does not decode.
  RSAPrivateKey(const uint8_t* der, size_t length);
  // A new 2048-bit pair with exponent 65537, or null.
  static RawRsaKey Generate();
  // The private part of a raw pair, through its DER form; null on failure.
  static std::shared_ptr<RSAPrivateKey> FromRaw(const EVP_PKEY* raw);

  // DER of the PKCS#1 RSAPrivateKey. Secret: never log it.
  SerializedBlob Serialize() const override;
  // RSA-OAEP (SHA-1) decryption of exactly key-size bytes; empty on failure.
  Vector<uint8_t> Decrypt(const uint8_t* bytes, size_t length) const;
};
