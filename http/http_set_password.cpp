// The web-interface credential: SHA-1 over a random salt text and the
// password, stored in the web-interface settings instead of the password.
#include "http/http_set_password.h"

#include <cstdlib>
#include <cstring>

#include "core/gui/SettingsRecords.h"
#include "foundation/Random.h"
#include "foundation/codecs.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"
#include "foundation/strutil.h"
#include "net/network.h"

bool http_set_password(const char* password) {
  NetworkLock lock;
  WebUISettings& w = g_webui_settings;
  uint8_t salt_bytes[32];
  if (random_bytes(salt_bytes, sizeof salt_bytes) != sizeof salt_bytes) {
    log_error("Web interface: no random source for the password salt; password not changed");
    string_assign_dup(&w.password, "");
    return false;
  }
  char* salt = base64_encode(salt_bytes, sizeof salt_bytes, nullptr, false, false);
  memset(salt_bytes, 0, sizeof salt_bytes);

  SHA1Hasher hasher;
  hasher.update(salt, strlen(salt));
  if (password) hasher.update(password, strlen(password));
  const uint8_t* digest = hasher.finish();

  free(w.salt);
  w.salt = salt;
  free(w.hashword.data);
  w.hashword.data = static_cast<uint8_t*>(malloc(SHA1Hasher::kDigestSize));
  memcpy(w.hashword.data, digest, SHA1Hasher::kDigestSize);
  w.hashword.length = SHA1Hasher::kDigestSize;
  string_assign_dup(&w.password, "");
  return true;
}
