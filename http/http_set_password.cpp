// The web-interface credential: SHA-1 over a random salt text and the
// password.
#include "http/http_set_password.h"

#include <cstdlib>
#include <cstring>

#include "foundation/Random.h"
#include "foundation/codecs.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"

// Random source failure returns before anything in *out is touched, so the caller keeps its old
// credential.
bool http_set_password(const char* password, WebCredential* out) {
  uint8_t salt_bytes[32];
  if (random_bytes(salt_bytes, sizeof salt_bytes) != sizeof salt_bytes) {
    log_error("Web interface: no random source for the password salt; password not changed");
    return false;
  }
  char* salt = base64_encode(salt_bytes, sizeof salt_bytes, nullptr, false, false);
  // The raw salt bytes are wiped from the stack once their Base64 text exists; only the text goes
  // into the digest.
  memset(salt_bytes, 0, sizeof salt_bytes);

  static_assert(sizeof out->hash == SHA1Hasher::kDigestSize);
  // A null password hashes as zero bytes after the salt.
  http_credential_digest(salt, password, password ? strlen(password) : 0, out->hash);
  out->salt = salt;
  free(salt);
  return true;
}

void http_credential_digest(const char* salt, const char* password, size_t length, uint8_t* out) {
  WebCredentialDigest(salt, password, length, out);
}
