// The incremental hashes used throughout the core: SHA-1 and SHA-256 over the
// platform digests, Keccak-256 in its pre-FIPS-202 form over our own sponge,
// and a C-style SHA-1 handle for code that passes hash state as a pointer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/keccak.h"
#include "platform/CommonCrypto.h"

class SHA1Hasher {
 public:
  static const size_t kDigestSize = 20;

  SHA1Hasher();
  // Starts a new hash; the previous digest stays readable until the next finish.
  void reset();
  void update(const void* bytes, size_t length);
  // The 20-byte digest. The first call after a reset completes the hash;
  // later calls give the same digest.
  const uint8_t* finish();
  const uint8_t* finish_with(const void* bytes, size_t length);

  // Bytes fed since the last reset.
  uint64_t byte_count() const { return count_; }
  const uint8_t* digest() const { return digest_; }

 private:
  uint8_t digest_[kDigestSize] = {};
  uint64_t count_ = 0;
  bool finished_ = false;
  CC_SHA1_CTX ctx_;
};

// Construction starts a hash, as reset() does.
class SHA256Hasher {
 public:
  static const size_t kDigestSize = 32;

  SHA256Hasher();
  // Starts a new hash; the previous digest stays readable until the next finish.
  void reset();
  void update(const void* bytes, size_t length);
  // Completes the hash into the 32-byte digest; later calls before the next
  // reset give the same digest.
  const uint8_t* finish();
  const uint8_t* digest() const { return digest_; }

 private:
  CC_SHA256_CTX ctx_;
  uint8_t digest_[kDigestSize] = {};
  bool finished_ = false;
};

// Keccak-256 with the original Keccak padding: differs from SHA3-256 on
// every input. Construction starts a hash, as reset() does.
class Keccak256Hasher {
 public:
  static const size_t kDigestSize = 32;

  Keccak256Hasher();
  // Starts a new hash; the previous digest stays readable until the next finish.
  void reset();
  void update(const void* bytes, size_t length);
  // As SHA256Hasher::finish.
  const uint8_t* finish();
  const uint8_t* digest() const { return digest_; }

 private:
  keccak_state sponge_ = {};
  uint8_t digest_[kDigestSize] = {};
  bool finished_ = false;
};

// Logs why the last digest, cipher or random call of the platform failed on
// this thread (the platform layer itself logs nothing), then forgets it.
// Nothing when no failure was recorded.
void log_crypto_failure();

// C-style SHA-1 handle: a new, reset hasher.
void sha1_create(void** handle);
void sha1_update(void* handle, const void* bytes, size_t length);
// Copies the 20-byte digest out, frees the hasher and clears the handle; a
// null handle gives 20 zero bytes.
void sha1_finish_free(uint8_t digest[20], void** handle);
