// The system's trusted certificate authorities (see TrustedCAs.h).
#include "crypto/TrustedCAs.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <mutex>

#include "foundation/FileUtil.h"
#include "foundation/qvlog.h"

namespace {

// Guards the location list shared by the three functions.
std::mutex g_mutex;

// Built on first use. Paths are tried in this order, with the hashed directory last.
std::vector<TrustedCALocation>& locations() {
  static std::vector<TrustedCALocation> list = {
      {"/etc/ssl/certs/ca-certificates.crt", false},
      {"/etc/pki/tls/certs/ca-bundle.crt", false},
      {"/usr/share/ssl/certs/ca-bundle.crt", false},
      {"/usr/local/share/certs/ca-root.crt", false},
      {"/etc/ssl/cert.pem", false},
      {"/etc/ssl/certs/", true},
  };
  return list;
}

}  // namespace

const std::vector<TrustedCALocation>& GetTrustedCALocations() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return locations();
}

void SetTrustedCALocations(std::vector<TrustedCALocation> list) {
  std::lock_guard<std::mutex> lock(g_mutex);
  locations() = std::move(list);
}

bool LoadTrustedCAs(SSL_CTX* ctx) {
  std::vector<TrustedCALocation> list;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Copied under the lock so that the file checks and loading run unlocked while
    // SetTrustedCALocations may replace the list.
    list = locations();
  }
  for (const TrustedCALocation& at : list) {
    struct stat st;
    // The path itself, a final link not followed.
    if (lstat_path(at.path.c_str(), &st) != 0) continue;
    const char* file = nullptr;
    const char* dir = nullptr;
    // A directory loads as a hashed directory whatever its flag. A link counts as a directory for
    // a directory-only entry and as a bundle file otherwise, and other file types are skipped.
    if (S_ISDIR(st.st_mode) || (at.directory_only && S_ISLNK(st.st_mode)))
      dir = at.path.c_str();
    else if (!at.directory_only && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
      file = at.path.c_str();
    else
      continue;
    // A location counts only when OpenSSL could read it: an unreadable
    // bundle must not pass for a loaded one.
    if (SSL_CTX_load_verify_locations(ctx, file, dir) != 1) {
      ERR_clear_error();
      continue;
    }
    log_info(0x1000, "OpenSSL: Loaded X509 trusted CA from \"%s\"", at.path.c_str());
    // Only the first location that loads is used; later ones are not added.
    return true;
  }
  log_error("OpenSSL: can't find suitable trusted CA location");
  return false;
}
