// Ed25519 key objects over the signature primitives. The seed is secret: it
// is never logged, and it is wiped when the key goes away.
#include "crypto/ed25519/ED25519Keys.h"

#include <openssl/crypto.h>

#include "crypto/ed25519/ed25519.h"
#include "foundation/hashes.h"
#include "platform/CommonCrypto.h"

ED25519PublicKey::ED25519PublicKey(const Vector<uint8_t>& bytes)
    : ED25519PublicKey(bytes.begin(), static_cast<size_t>(bytes.size())) {}

ED25519PublicKey::ED25519PublicKey(const uint8_t* bytes, size_t length) {
  if (bytes && length == 32) key_.append(bytes, 32);
}

SerializedBlob ED25519PublicKey::Serialize() const {
  // Status -1 with no bytes marks an empty key. Otherwise the 32 key bytes come with status 0.
  if (!IsValid()) return SerializedBlob(nullptr, 0, -1);
  return SerializedBlob(key_.begin(), 32, 0);
}

bool ED25519PublicKey::Verify(const uint8_t* message, size_t length, const uint8_t* signature,
                              size_t signature_length) const {
  // The primitive reads exactly 64 signature bytes and 32 key bytes, so those lengths are checked
  // before it is called.
  if (!IsValid() || !signature || signature_length != 64) return false;
  return ed25519_verify(message, length, signature, key_.begin());
}

ED25519PrivateKey::ED25519PrivateKey() {
  uint8_t seed[32];
  bool seeded = CCRandomGenerateBytes(seed, sizeof(seed)) == kCCSuccess;
  if (!seeded) log_crypto_failure();
  qv_assert_fatal(seeded);
  seed_.append(seed, 32);
  // The stack copy is wiped once the seed is in seed_. The public key is derived only afterwards.
  OPENSSL_cleanse(seed, sizeof(seed));
  DerivePublicKey();
}

ED25519PrivateKey::ED25519PrivateKey(const Vector<uint8_t>& seed) {
  // A wrong size leaves both vectors empty, so IsValid is false.
  if (seed.size() != 32) return;
  seed_ = seed;
  DerivePublicKey();
}

ED25519PrivateKey::~ED25519PrivateKey() {
  // Each copy made by the defaulted copy operations wipes its own seed before the vector frees it.
  if (!seed_.empty()) OPENSSL_cleanse(seed_.begin(), static_cast<size_t>(seed_.size()));
}

void ED25519PrivateKey::DerivePublicKey() {
  // Clearing first means a seed of the wrong length leaves no stale public key.
  public_key_.clear();
  if (seed_.size() != 32) return;
  uint8_t pk[32];
  ed25519_public_key_from_seed(seed_.begin(), pk);
  public_key_.append(pk, 32);
}

SerializedBlob ED25519PrivateKey::Serialize() const {
  if (!IsValid()) return SerializedBlob(nullptr, 0, -1);
  // Only the seed is written. The public key is derived again when the key is rebuilt from it.
  return SerializedBlob(seed_.begin(), 32, 0);
}

Vector<uint8_t> ED25519PrivateKey::Sign(const uint8_t* message, size_t length) const {
  Vector<uint8_t> signature;
  qv_assert(IsValid());
  // The check is repeated after the assertion, so an incomplete key returns an empty signature and
  // never signs with missing bytes.
  if (!IsValid()) return signature;
  uint8_t* out = signature.append_uninit(64);
  ed25519_sign_message(message, length, seed_.begin(), public_key_.begin(), out);
  return signature;
}

std::shared_ptr<ED25519PublicKey> ED25519PrivateKey::GetPublicKey() const {
  qv_assert(IsValid());
  if (!IsValid()) return nullptr;
  return std::make_shared<ED25519PublicKey>(public_key_);
}
