// The first bytes of an accepted connection that the detector takes for a
// managed folder's TLS hello come from anyone who can connect. The hello
// reader must stay inside the chunk; a hello that names no managed folder
// ends with status 4 and nothing written; one that names the folder starts
// TLS, and whatever follows in any chunking either waits, fails, or runs
// the handshake: nothing reaches the protocol before TLS is established, and
// everything written is TLS records.
// fuzz-max-len: 4096
// fuzz-runs: 4000
//
// The first input byte chooses: bit 0 prefixes a valid hello naming the
// registered folder (otherwise the input is the first chunk as it is),
// bits 1-7 the chunk size of what follows, less one.
#include <cstdint>
#include <cstring>
#include <string>

#include "crypto/EncryptHandler.h"
#include "crypto/ManagedFolderKey.h"
#include "crypto/PeerTLSEncryptHandler.h"
#include "crypto/RsaKey.h"
#include "crypto/X509Cert.h"
#include "tests/crypto/folder_key_list.h"
#include "tests/crypto/handshake_pair.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A managed folder this device serves (its keys made once).
std::shared_ptr<ManagedFolderKey> folder() {
  static std::shared_ptr<ManagedFolderKey> key = [] {
    RawRsaKey raw = RSAPrivateKey::Generate();
    auto priv = RSAPrivateKey::FromRaw(raw.get());
    auto pub = RSAPublicKey::FromRaw(raw.get());
    uint8_t root_id[32] = {1}, user_id[32] = {2};
    auto root = X509SyncCertificate::CreateSelfSigned(priv, pub, root_id, 32, 1);
    auto access = X509SyncCertificate::CreateWithIssuer(*root, pub, user_id, 32, false, 2);
    access->SetPrivateKey(priv);
    auto k = std::make_shared<ManagedFolderKey>(root, access);
    test_keys::Add(k);
    return k;
  }();
  return key;
}

// Every write is whole TLS records (handshake or alert; application data
// only once established) of version 3.x. The one exception is the
// protocol-version alert: refusing a first hello of a version it does not
// speak, the TLS library answers in the record version the peer claimed.
void check_writes(const handshake_test::FakeSocket& socket, bool established) {
  std::string all;
  for (const std::string& w : socket.writes) all += w;
  size_t at = 0;
  while (at < all.size()) {
    CHECK(all.size() - at >= 5);
    uint8_t type = uint8_t(all[at]);
    CHECK(type == 0x14 || type == 0x15 || type == 0x16 || (established && type == 0x17));
    size_t n = size_t(uint8_t(all[at + 3])) << 8 | uint8_t(all[at + 4]);
    CHECK(all.size() - at - 5 >= n);
    const bool version_alert = type == 0x15 && n == 2 && uint8_t(all[at + 6]) == 70;
    CHECK(uint8_t(all[at + 1]) == 3 || version_alert);
    at += 5 + n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::shared_ptr<ManagedFolderKey> key = folder();
  bool valid_hello = data[0] & 1;
  size_t chunk = size_t(data[0] >> 1) + 1;
  std::string first;
  if (valid_hello) {
    Vector<uint8_t> hello = PeerTLSEncryptHandler::MakeHello(key->GetShareId());
    first.assign(reinterpret_cast<const char*>(hello.begin()), size_t(hello.size()));
  }
  first.append(reinterpret_cast<const char*>(data + 1), size - 1);

  // The reader alone stays inside the bytes.
  Vector<uint8_t> share;
  size_t used = 0;
  if (PeerTLSEncryptHandler::ParseHello(reinterpret_cast<const uint8_t*>(first.data()), first.size(), &share, &used)) {
    CHECK(used > 12 && used <= first.size());
    CHECK(size_t(share.size()) < used);
  }

  int outcome = -1;
  size_t detected = 0;
  std::unique_ptr<EncryptHandler> h;
  // The detector sees the bytes as they arrive until it decides.
  while (!h && detected < first.size()) {
    detected = std::min(first.size(), detected + chunk);
    h = EncryptHandler::DetectIncoming(reinterpret_cast<const uint8_t*>(first.data()), detected, &outcome);
    if (outcome != DETECT_NEED_MORE && !h) return 0;
  }
  auto* tls = dynamic_cast<PeerTLSEncryptHandler*>(h.get());
  if (!tls) return 0;
  handshake_test::FakeSocket socket;
  size_t len = detected;
  const uint8_t* out = tls->Decrypt(reinterpret_cast<const uint8_t*>(first.data()), &len, &socket);
  // The handler reads only the chunk the detector decided on.
  bool names_folder =
      PeerTLSEncryptHandler::ParseHello(reinterpret_cast<const uint8_t*>(first.data()), detected, &share, &used) &&
      share.size() == 32 && memcmp(share.begin(), key->GetShareId().begin(), 32) == 0;
  if (!names_folder) {
    CHECK(tls->GetStatus() == kEncryptBadHello && !out && len == 0 && socket.writes.empty());
    return 0;
  }
  CHECK(tls->key()->GetFolderKey() == key);
  for (size_t at = detected; at < first.size() && tls->GetStatus() == kEncryptOk; at += chunk) {
    CHECK(!out || (tls->context() && tls->context()->IsEstablished()));
    len = std::min(chunk, first.size() - at);
    out = tls->Decrypt(reinterpret_cast<const uint8_t*>(first.data()) + at, &len, &socket);
  }
  // Only a client holding a certificate the folder admits gets further;
  // random bytes never do.
  CHECK(!out && !(tls->context() && tls->context()->IsEstablished()));
  check_writes(socket, false);
  return 0;
}
