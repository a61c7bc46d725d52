// The common handler interface, the choice of handler for outgoing peer
// connections and the detector of accepted ones (see EncryptHandler.h).
#include "crypto/EncryptHandler.h"

#include <cstring>

#include "crypto/ManagedFolderKey.h"
#include "crypto/PeerTLSEncryptHandler.h"
#include "crypto/SyncEncryptHandler.h"
#include "crypto/SyncPacket.h"
#include "foundation/qvlog.h"

const uint8_t kClassicHeader[kClassicHeaderLength] = {19,  'C', 'o', 'r', 'v', 'e', 'n', 'l', 'o', 'f',
                                                      't', ' ', 'p', 'r', 'o', 't', 'o', 'c', 'o', 'l'};

int IsClassicHeader(const uint8_t* bytes, size_t length) {
  // Exactly 20 bytes still answers 2, not 1: a full header with nothing after it counts as too few
  // to decide. A 25-byte start that begins with the header answers 1; 25 bytes that differ answer
  // 0.
  if (length <= kClassicHeaderLength) return 2;
  return memcmp(bytes, kClassicHeader, kClassicHeaderLength) == 0 ? 1 : 0;
}

EncryptHandler::EncryptHandler(std::shared_ptr<FolderEncryptionKey> key) : key_(std::move(key)) {
  // A null key becomes an empty one (type 0), so GetKeyType and key() never meet a null pointer;
  // the accepted TLS handler made by DetectIncoming starts this way.
  if (!key_) key_ = std::make_shared<FolderEncryptionKey>();
}

uint32_t EncryptHandler::GetKeyType() const { return key_->GetType(); }

std::unique_ptr<EncryptHandler> EncryptHandler::CreateForOutgoing(const std::shared_ptr<FolderKey>& folder_key,
                                                                  bool plain_data, int role, const uint8_t* peer_id) {
  if (!folder_key) {
    qv_assert(false);
    return nullptr;
  }
  auto key = std::make_shared<FolderEncryptionKey>(folder_key, kConnectionReaders);
  std::unique_ptr<EncryptHandler> handler;
  // The invitation test comes first, so an invitation key takes the SRP handshake whatever its
  // kind.
  if (folder_key->IsInvitation() || folder_key->GetKind() == FolderKey::kUnmanaged) {
    handler = std::make_unique<SyncEncryptHandler>(key, plain_data);
  } else if (folder_key->GetKind() == FolderKey::kManaged) {
    const auto* managed = dynamic_cast<const ManagedFolderKey*>(folder_key.get());
    qv_assert(managed && managed->GetAccessCertificate() && managed->GetAccessCertificate()->IsValid());
    handler = std::make_unique<PeerTLSEncryptHandler>(key);
    handler->SetRole(kRoleConnecting);
  } else {
    qv_assert(false);
    return nullptr;
  }
  handler->SetRole(role);
  // Copies exactly kRemotePeerIdLength bytes, so a non-null peer_id must hold that many; without
  // one remote_peer_ stays all zero.
  if (peer_id) memcpy(handler->remote_peer_, peer_id, kRemotePeerIdLength);
  return handler;
}

std::unique_ptr<EncryptHandler> EncryptHandler::DetectIncoming(const uint8_t* bytes, size_t length, int* outcome,
                                                               bool allow_plain) {
  // The tests run in a fixed order (classic header, TLS hello, packet magic), and the first match
  // ends detection.
  if (IsClassicHeader(bytes, length) == 1) {
    *outcome = DETECT_CLASSIC;
    return nullptr;
  }
  int hello = PeerTLSEncryptHandler::IsHelloPacket(bytes, length);
  if (hello == 1) {
    auto handler = std::make_unique<PeerTLSEncryptHandler>(nullptr);
    handler->SetRole(kRoleAccepting);
    *outcome = DETECT_HANDLER;
    return handler;
  }
  int magic = CheckPacketMagic(bytes, length);
  // Bytes with the packet magic that form a tracker message get no handler and fall through to the
  // undecided outcomes below.
  if (magic == 1 && !IsTrackerMessage(bytes, length)) {
    auto handler = std::make_unique<SyncEncryptHandler>(allow_plain);
    handler->SetRole(kRoleAccepting);
    *outcome = DETECT_HANDLER;
    return handler;
  }
  // Any test that lacked bytes (answer 2) makes the outcome NEED_MORE: 10 bytes always wait, while
  // 30 bytes that every test rejected outright are UNKNOWN.
  if (length <= kClassicHeaderLength || hello == 2 || magic == 2)
    *outcome = DETECT_NEED_MORE;
  else
    *outcome = DETECT_UNKNOWN;
  return nullptr;
}
