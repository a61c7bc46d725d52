// The peer TLS hello and the contexts of managed folders' peer connections
// (see PeerTLSEncryptHandler.h).
#include "crypto/PeerTLSEncryptHandler.h"

#include <cstring>

#include "crypto/FolderKeyRegistry.h"
#include "crypto/ManagedFolderKey.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"

namespace {

constexpr uint32_t kLogCrypto = 0x1000;

}  // namespace

PeerTLSEncryptHandler::PeerTLSEncryptHandler(std::shared_ptr<FolderEncryptionKey> key)
    : BaseTLSEncryptHandler(std::move(key)) {}

// With a 32-byte id the hello is the 4 length bytes plus "d5:share32:", the id and "e": 4 + 11 +
// 32 + 1 = 48. Bytes 4 to 11 are the dictionary's opening and its only key, so a chunk that starts
// otherwise is not a hello (0). The value 2 means fewer than 48 bytes are at hand.
int PeerTLSEncryptHandler::IsHelloPacket(const uint8_t* bytes, size_t length) {
  if (length < kPeerHelloLength) return 2;
  return memcmp(bytes + 4, "d5:share", 8) == 0 ? 1 : 0;
}

// The length prefix counts only the bencoded body, big-endian: a 32-byte id gives a 44-byte body,
// so the head is 00 00 00 2C and the whole hello is 48 bytes.
Vector<uint8_t> PeerTLSEncryptHandler::MakeHello(const Vector<uint8_t>& share_id) {
  BencEntity dict;
  dict.init_dict();
  dict.set_bytes("share", share_id);
  CharBuffer body;
  dict.serialize_to(body);
  uint32_t n = uint32_t(body.size());
  Vector<uint8_t> hello;
  uint8_t head[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  hello.append(head, 4);
  hello.append(reinterpret_cast<const uint8_t*>(body.begin()), body.size());
  return hello;
}

bool PeerTLSEncryptHandler::ParseHello(const uint8_t* bytes, size_t length, Vector<uint8_t>* share_id,
                                       size_t* hello_length) {
  if (IsHelloPacket(bytes, length) != 1) return false;
  // n is the big-endian body length. Widening it before adding 4 keeps a prefix near 2^32 from
  // wrapping past the check below.
  uint32_t n = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]);
  // The whole hello must be in the first chunk (the detector waits for it).
  if (uint64_t(n) + 4 > length) return false;
  BencEntity hello;
  const char* begin = reinterpret_cast<const char*>(bytes) + 4;
  // Only the n body bytes are parsed, so any bytes after the hello stay for the TLS context.
  if (!hello.parse(begin, begin + n) || !hello.is_dict()) return false;
  size_t share_length = 0;
  const char* share = hello.get_bytes("share", &share_length);
  if (!share) return false;
  // The id is copied out of the parsed body, and hello_length tells the caller how many bytes to
  // skip.
  share_id->clear();
  share_id->append(reinterpret_cast<const uint8_t*>(share), int64_t(share_length));
  *hello_length = size_t(n) + 4;
  return true;
}

size_t PeerTLSEncryptHandler::ReceiveHello(const uint8_t* bytes, size_t length) {
  Vector<uint8_t> share;
  size_t used = 0;
  if (!ParseHello(bytes, length, &share, &used)) return 0;
  log_info(kLogCrypto, "PeerTLSEH[%p]: received hello packet - { share:%B }", this, &share);
  // Only a managed folder known to the registry is accepted. Any other result gives 0, which
  // Decrypt turns into a bad-hello status.
  std::shared_ptr<FolderKey> folder = folder_key_registry::FindByShareId(share.begin(), size_t(share.size()));
  if (!folder || folder->GetKind() != FolderKey::kManaged) {
    log_info(kLogCrypto, "PeerTLSEH[%p]: failed to find share \"%B\"", this, &share);
    return 0;
  }
  // The connection's key now carries the folder, which CreateConnectionCtx reads next.
  key_->SetFolderKey(folder);
  key_->SetType(kConnectionReaders);
  qv_assert(role_ == kRoleAccepting);
  hello_done_ = true;
  return used;
}

bool PeerTLSEncryptHandler::SendHello(EncryptSocket* socket) {
  qv_assert(role_ == kRoleConnecting);
  // This is set before anything can fail, so a later Handshake call never sends the hello a second
  // time, even after a failure.
  hello_done_ = true;
  // The context first: a key that cannot make one sends nothing, rather
  // than a hello the other side would answer in vain.
  if (!CreateConnectionCtx()) return false;
  Vector<uint8_t> share = key_->GetFolderKey()->GetShareId();
  Vector<uint8_t> hello = MakeHello(share);
  socket->write_raw(hello.begin(), size_t(hello.size()));
  log_info(kLogCrypto, "PeerTLSEH[%p]: hello packet { share:%B } has been sent", this, &share);
  return true;
}

bool PeerTLSEncryptHandler::CreateConnectionCtx() {
  auto key = std::dynamic_pointer_cast<ManagedFolderKey>(key_->GetFolderKey());
  // The first missing piece, in this order, names the fault that is logged.
  const char* fault = !key                           ? "the folder key is missing or not managed"
                      : !key->GetAccessCertificate() ? "the folder key has no access certificate"
                      : !key->GetRootCertificate()   ? "the folder key has no root certificate"
                                                     : nullptr;
  if (fault) {
    log_error("PeerTLSEH[%p]: %s", this, fault);
    SetStatus(kEncryptTlsFailure);
    return false;
  }
  // The context takes the folder's root as its trusted CA and presents the access certificate with
  // its chain. InstallContext takes ownership of it.
  auto ctx = std::make_unique<PeerTLSConnectionCtx>(this, role_, key);
  ctx->SetTrustedCA(key->GetRootCertificate());
  ctx->SetOwnCertificate(key->GetAccessCertificate(), key->GetCertificateChain());
  return InstallContext(std::move(ctx));
}

bool PeerTLSEncryptHandler::Handshake(EncryptSocket* socket) {
  // The hello goes out once, from the connecting side, before the base handshake starts TLS. A
  // failed hello fails the socket instead of running TLS without it.
  if (!hello_done_ && role_ == kRoleConnecting && status_ == kEncryptOk && socket && !SendHello(socket)) {
    FailSocket(socket);
    return false;
  }
  return BaseTLSEncryptHandler::Handshake(socket);
}

const uint8_t* PeerTLSEncryptHandler::Decrypt(const uint8_t* bytes, size_t* length, EncryptSocket* socket) {
  // Zeroing *length first makes every early return report no plaintext.
  size_t n = *length;
  *length = 0;
  if (GetStatus() != kEncryptOk) return nullptr;
  // On the accepting side the first chunk must begin with the hello. It is consumed here, and the
  // context is made only now, because the folder's certificates are known only after the hello.
  if (role_ == kRoleAccepting && !hello_done_) {
    size_t used = ReceiveHello(bytes, n);
    if (used == 0) {
      log_info(kLogCrypto, "PeerTLSEH[%p]: bad hello packet received", this);
      SetStatus(kEncryptBadHello);
      return nullptr;
    }
    // A context that cannot be made fails this connection (error 53).
    if (!CreateConnectionCtx()) return nullptr;
    // The rest of the chunk goes to the new context. It may be empty or may hold the first TLS
    // bytes.
    bytes += used;
    n -= used;
  }
  // Without a context nothing can be decrypted, and the caller gets null with length 0.
  if (!ctx_) return nullptr;
  *length = n;
  return ctx_->Decrypt(bytes, length, socket);
}

Vector<uint8_t> PeerTLSEncryptHandler::GetRemoteUserId() const {
  std::shared_ptr<X509SyncCertificate> peer = GetPeerCertificate();
  return peer ? peer->GetSubjectCN() : Vector<uint8_t>();
}

void PeerTLSEncryptHandler::OnConnectionEstablished(EncryptSocket* socket) {
  Vector<uint8_t> user = GetRemoteUserId();
  log_info(kLogCrypto, "PeerTLSEH[%p]: TLS connection has been established with a peer \"%H\", UserID: \"%B\"", this,
           remote_peer(), &user);
  BaseTLSEncryptHandler::OnConnectionEstablished(socket);
}
