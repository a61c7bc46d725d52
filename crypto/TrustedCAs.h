// Where the system keeps its trusted certificate authorities: the first
// bundle file or directory of a fixed list that exists is loaded into an
// OpenSSL context. Tests point the list elsewhere.
#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

struct TrustedCALocation {
  std::string path;
  bool directory_only;  // the last entry: a directory of hashed certificates
};

// Loads the first usable location; true when one was loaded (logged).
bool LoadTrustedCAs(SSL_CTX* ctx);
// The list used; tests replace it (empty list: none found).
const std::vector<TrustedCALocation>& GetTrustedCALocations();
void SetTrustedCALocations(std::vector<TrustedCALocation> locations);
