// Session names (see WebUIGuid.h).
#include "http/WebUIGuid.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>

#include "foundation/Random.h"
#include "foundation/qvlog.h"

namespace {

const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr unsigned kLetters = 62;
// Bytes from 248 up are drawn again: 248 = 4 * 62, so every letter keeps
// the same chance.
constexpr unsigned kAcceptBelow = 248;

bool is_webui_guid_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

void WebUIGuid::clear() { memset(chars, 0, sizeof chars); }

bool WebUIGuid::parse(const char* text) {
  if (!text) return false;
  for (size_t i = 0; i < kLength; i++)
    if (!is_webui_guid_char(text[i])) return false;
  if (text[kLength] != 0 && text[kLength] != ';') return false;
  memcpy(chars, text, kLength);
  chars[kLength] = 0;
  return true;
}

bool WebUIGuid::generate() {
  size_t have = 0;
  // Each round keeps about 97% of its bytes; a source that keeps giving
  // nothing ends the loop.
  for (int round = 0; have < kLength && round < 64; round++) {
    uint8_t bytes[32];
    size_t got = random_bytes(bytes, sizeof bytes);
    for (size_t i = 0; i < got && have < kLength; i++)
      if (bytes[i] < kAcceptBelow) chars[have++] = kAlphabet[bytes[i] % kLetters];
  }
  if (have < kLength) {
    log_error("No random bytes for a web session name");
    clear();
    return false;
  }
  chars[kLength] = 0;
  return true;
}

// A name is what a browser shows to prove its session: a request's name is
// compared in a time that does not depend on where it differs.
bool WebUIGuid::operator==(const WebUIGuid& o) const { return CRYPTO_memcmp(chars, o.chars, kLength) == 0; }

bool WebUIGuid::operator<(const WebUIGuid& o) const { return memcmp(chars, o.chars, kLength) < 0; }
