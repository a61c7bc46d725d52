// SHA-1, SHA-256 and Keccak-256 incremental hashers and the C-style SHA-1
// handle. A finished hash keeps its digest until the next reset.
#include "foundation/hashes.h"

#include <cstring>

#include "foundation/qvlog.h"

// Reads this thread's recorded platform failure text; an empty text means nothing was recorded, so
// nothing is logged or taken.
void log_crypto_failure() {
  const char* why = CCLastFailure();
  if (!*why) return;
  log_error("%s", why);
  TakeCCFailure();
}

SHA1Hasher::SHA1Hasher() {
  if (!CC_SHA1_Init(&ctx_)) log_crypto_failure();
}

void SHA1Hasher::reset() {
  finished_ = false;
  count_ = 0;
  if (!CC_SHA1_Init(&ctx_)) log_crypto_failure();
}

// Zero-length calls return before touching count_ or the context, so byte_count() counts only
// bytes actually passed to the platform digest.
void SHA1Hasher::update(const void* bytes, size_t length) {
  if (length == 0) return;
  count_ += length;
  if (!CC_SHA1_Update(&ctx_, bytes, length)) log_crypto_failure();
}

const uint8_t* SHA1Hasher::finish() {
  // finished_ makes finish repeatable: the context is finalized once, and later calls return the
  // stored digest_ until reset clears the flag.
  if (!finished_) {
    if (!CC_SHA1_Final(digest_, &ctx_)) log_crypto_failure();
    finished_ = true;
  }
  return digest_;
}

const uint8_t* SHA1Hasher::finish_with(const void* bytes, size_t length) {
  update(bytes, length);
  return finish();
}

SHA256Hasher::SHA256Hasher() { reset(); }

void SHA256Hasher::reset() {
  finished_ = false;
  if (!CC_SHA256_Init(&ctx_)) log_crypto_failure();
}

void SHA256Hasher::update(const void* bytes, size_t length) {
  if (!CC_SHA256_Update(&ctx_, bytes, length)) log_crypto_failure();
}

const uint8_t* SHA256Hasher::finish() {
  if (!finished_) {
    if (!CC_SHA256_Final(digest_, &ctx_)) log_crypto_failure();
    finished_ = true;
  }
  return digest_;
}

Keccak256Hasher::Keccak256Hasher() { reset(); }

void Keccak256Hasher::reset() {
  // This reset zeroes the previous digest; keccak_init with 256 picks rate 1088 and capacity 512.
  memset(digest_, 0, sizeof(digest_));
  finished_ = false;
  keccak_init(&sponge_, 256);
}

void Keccak256Hasher::update(const void* bytes, size_t length) {
  // The length is converted to bits, and a whole number of bytes means keccak_update never takes
  // its partial-byte path.
  keccak_update(&sponge_, static_cast<const uint8_t*>(bytes), uint64_t(length) * 8);
}

const uint8_t* Keccak256Hasher::finish() {
  if (!finished_) {
    keccak_final(&sponge_, digest_);
    finished_ = true;
  }
  return digest_;
}

void sha1_create(void** handle) {
  SHA1Hasher* h = new SHA1Hasher();
  h->reset();
  *handle = h;
}

void sha1_update(void* handle, const void* bytes, size_t length) {
  static_cast<SHA1Hasher*>(handle)->update(bytes, length);
}

void sha1_finish_free(uint8_t digest[20], void** handle) {
  // A null handle pointer, or a handle already cleared by an earlier call, yields an all-zero
  // digest instead of being dereferenced.
  if (!handle || !*handle) {
    memset(digest, 0, SHA1Hasher::kDigestSize);
    return;
  }
  SHA1Hasher* h = static_cast<SHA1Hasher*>(*handle);
  memcpy(digest, h->finish(), SHA1Hasher::kDigestSize);
  delete h;
  *handle = nullptr;
}
