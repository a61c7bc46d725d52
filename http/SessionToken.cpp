// Making and checking session tokens (see SessionToken.h).
#include "http/SessionToken.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "foundation/codecs.h"
#include "foundation/hashes.h"

namespace {

// Longest text looked at: a token is 64 characters; a little room for
// padding and line breaks that the decoder skips.
constexpr size_t kMaxTokenText = 96;

// Eight bytes, least significant first: 0x0102 gives 02 01 00 00 00 00 00 00.
void put_le64(uint8_t* out, int64_t value) {
  uint64_t v = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

int64_t get_le64(const uint8_t* in) {
  uint64_t v = 0;
  // Starts from the last byte so in[0] ends lowest; the inverse of put_le64.
  for (int i = 7; i >= 0; i--) v = (v << 8) | in[i];
  return static_cast<int64_t>(v);
}

// SHA-1 of key + salt + time.
const uint8_t* token_digest(SHA1Hasher& hasher, const uint8_t* key, const uint8_t* salt_and_time) {
  hasher.update(key, kSessionSecretBytes);
  // Salt and time are hashed as one 28-byte run, which is why they sit next to each other in the
  // token.
  hasher.update(salt_and_time, kSessionSecretBytes + 8);
  return hasher.finish();
}

}  // namespace

qstring make_session_token(const uint8_t key[kSessionSecretBytes], const uint8_t salt[kSessionSecretBytes],
                           int64_t time) {
  uint8_t token[kSessionTokenBytes];
  // Layout: bytes 0–19 digest, 20–39 salt, 40–47 time; salt and time are placed first because the
  // digest is taken over them in place.
  memcpy(token + 20, salt, kSessionSecretBytes);
  put_le64(token + 40, time);
  SHA1Hasher hasher;
  memcpy(token, token_digest(hasher, key, token + 20), SHA1Hasher::kDigestSize);
  size_t length = 0;
  char* text = base64_encode(token, sizeof token, &length, false, true);
  // A failed encode gives an empty token.
  qstring out(text ? text : "", text ? length : 0);
  free(text);
  return out;
}

bool check_session_token(const char* text, size_t length, const uint8_t key[kSessionSecretBytes], const uint8_t* salt,
                         int64_t now) {
  if (!text || length == 0 || length > kMaxTokenText) return false;
  uint8_t token[kMaxTokenText];
  // At most 96 characters decode to at most 72 bytes, so the buffer holds any input; every length
  // but 48 is refused.
  if (base64_decode(token, sizeof token, text, length) != static_cast<int>(kSessionTokenBytes)) return false;
  SHA1Hasher hasher;
  // The digest is rebuilt from the token's own salt and time and must match its first 20 bytes.
  if (CRYPTO_memcmp(token_digest(hasher, key, token + 20), token, SHA1Hasher::kDigestSize) != 0) return false;
  // A token under the session's own salt is taken at any age.
  if (salt && memcmp(salt, token + 20, kSessionSecretBytes) == 0) return true;
  int64_t age = 0;
  // A difference that would overflow int64 refuses the token.
  if (__builtin_sub_overflow(now, get_le64(token + 40), &age)) return false;
  return age < kForeignSaltTokenLife;
}
