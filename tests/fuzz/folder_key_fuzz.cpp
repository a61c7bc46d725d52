// Folder keys arrive as text from people, share links, configuration files and
// the master folder; certificates of managed folders arrive as DER from peers.
// Parsing must stay inside the input, and every key that parses must keep its
// own family together: its read-only and encrypted texts parse to keys of the
// same share id.
// fuzz-max-len: 65536
// fuzz-runs: 100000
#include <cstdint>
#include <cstring>
#include <string>

#include "crypto/SyncSecret.h"
#include "crypto/X509Cert.h"

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

static bool same_bytes(const Vector<uint8_t>& a, const Vector<uint8_t>& b) {
  return a.size() == b.size() && (a.size() == 0 || memcmp(a.begin(), b.begin(), a.size()) == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto key = SyncSecret::Parse(text.c_str())) {
    if (key->IsValid()) {
      for (const qstring& other : {key->GetReadOnlyText(), key->GetEncryptedText()}) {
        if (other.empty()) continue;
        auto related = SyncSecret::Parse(other.c_str());
        CHECK(related && related->IsValid());
        CHECK(same_bytes(related->GetShareId(), key->GetShareId()));
      }
      CHECK(key->GetPort() <= 65535);
    }
  }
  X509SyncCertificate cert(data, size);
  if (cert.IsValid()) {
    SerializedBlob der = cert.Serialize();
    CHECK(der.status == 0);
    X509SyncCertificate again(der.bytes.begin(), static_cast<size_t>(der.bytes.size()));
    CHECK(again.IsValid());
  }
  return 0;
}
