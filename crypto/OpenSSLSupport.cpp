// OpenSSL set-up and error texts (see OpenSSLSupport.h).
#include "crypto/OpenSSLSupport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

// call_once runs OPENSSL_init_shared set-up a single time even when threads race, and later calls
// return at once. The two flags load the texts that openssl_error_text prints.
void openssl_init_once() {
  static std::once_flag once;
  std::call_once(once,
                 [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); });
}

qstring openssl_error_text() {
  qstring text;
  char buffer[256];
  while (unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}
