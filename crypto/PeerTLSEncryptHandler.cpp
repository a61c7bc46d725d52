// The peer TLS hello and the refusals that stand while managed folder keys
// do not exist (see PeerTLSEncryptHandler.h).
#include "crypto/PeerTLSEncryptHandler.h"

#include <cstdlib>
#include <cstring>

#include "crypto/FolderKeyRegistry.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"

namespace {

constexpr uint32_t kLogCrypto = 0x1000;

}  // namespace

PeerTLSEncryptHandler::PeerTLSEncryptHandler(std::shared_ptr<FolderEncryptionKey> key)
    : EncryptHandler(std::move(key)) {}

int PeerTLSEncryptHandler::IsHelloPacket(const uint8_t* bytes, size_t length) {
  if (length < kPeerHelloLength) return 2;
  return memcmp(bytes + 4, "d5:share", 8) == 0 ? 1 : 0;
}

bool PeerTLSEncryptHandler::ReceiveHello(const uint8_t* bytes, size_t length) {
  if (IsHelloPacket(bytes, length) != 1) return false;
  uint32_t n = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 |
               uint32_t(bytes[3]);
  if (uint64_t(n) + 4 > length) return false;
  BencEntity hello;
  const char* begin = reinterpret_cast<const char*>(bytes) + 4;
  if (!hello.parse(begin, begin + n) || !hello.is_dict()) return false;
  size_t share_length = 0;
  const char* share = hello.get_bytes("share", &share_length);
  if (!share) return false;
  std::shared_ptr<FolderKey> folder =
      folder_key_registry::FindByShareId(reinterpret_cast<const uint8_t*>(share), share_length);
  if (!folder || folder->GetKind() != FolderKey::kManaged) {
    Vector<uint8_t> id;
    id.append(reinterpret_cast<const uint8_t*>(share), int64_t(share_length));
    log_info(kLogCrypto, "PeerTLSEH[%p]: failed to find share \"%B\"", this, &id);
    return false;
  }
  // A managed key would start TLS here; none can be registered yet.
  return false;
}

const uint8_t* PeerTLSEncryptHandler::Decrypt(const uint8_t* bytes, size_t* length,
                                              EncryptSocket*) {
  size_t n = *length;
  *length = 0;
  if (status_ != kEncryptOk) return nullptr;
  if (role_ == kRoleAccepting && !ReceiveHello(bytes, n)) {
    log_info(kLogCrypto, "PeerTLSEH[%p]: bad hello packet received", this);
    SetStatus(kEncryptBadHello);
    return nullptr;
  }
  SetStatus(kEncryptTlsFailure);
  return nullptr;
}

void PeerTLSEncryptHandler::Encrypt(const uint8_t* bytes, size_t, EncryptSocket* socket,
                                    bool hand_over) {
  if (hand_over) delete[] bytes;
  Handshake(socket);
}

bool PeerTLSEncryptHandler::Handshake(EncryptSocket*) {
  if (status_ == kEncryptOk) {
    log_info(kLogCrypto, "PeerTLSEH[%p]: no TLS context for a managed folder", this);
    SetStatus(kEncryptTlsFailure);
  }
  return false;
}
