// TLS encrypt handlers over connection contexts (see TLSEncryptHandler.h).
#include "crypto/TLSEncryptHandler.h"

#include "foundation/qvlog.h"

BaseTLSEncryptHandler::BaseTLSEncryptHandler(std::shared_ptr<FolderEncryptionKey> key)
    : EncryptHandler(std::move(key)) {}

// The role cannot change once a context exists, since the context fixed accepting or connecting
// when it was made.
void BaseTLSEncryptHandler::SetRole(int role) {
  qv_assert(!ctx_ || ctx_->role() == role);
  EncryptHandler::SetRole(role);
}

// On failure ctx_ becomes null, which Handshake and Decrypt treat as a lasting failure.
bool BaseTLSEncryptHandler::InstallContext(std::unique_ptr<TLSConnectionCtx> ctx) {
  if (!ctx->Init()) {
    // A context this system cannot make (its OpenSSL policy refusing the
    // suite, a certificate without its key) fails the connection only.
    SetStatus(kEncryptTlsFailure);
    ctx_.reset();
    return false;
  }
  ctx_ = std::move(ctx);
  return true;
}

void BaseTLSEncryptHandler::FailSocket(EncryptSocket* socket) {
  // A status already set is kept; only an unset one becomes the generic TLS failure.
  if (status_ == kEncryptOk) SetStatus(kEncryptTlsFailure);
  if (socket) socket->raise_error(kTlsFailedError, "TLS");
}

int BaseTLSEncryptHandler::GetStatus() const {
  // For example, a context that ended on the peer's certificate-expired alert, with the handler
  // still OK, reports kEncryptCertRefused.
  if (status_ != kEncryptOk || !ctx_) return status_;
  return TLSConnectionCtx::StatusOf(ctx_->error_code());
}

bool BaseTLSEncryptHandler::Handshake(EncryptSocket* socket) {
  if (!ctx_) {
    // No context (it failed): nothing will ever flow.
    if (status_ != kEncryptOk) FailSocket(socket);
    return false;
  }
  if (ctx_->IsEstablished()) return true;
  bool done = ctx_->HandshakeStep(socket);
  // A step that is only waiting leaves the status OK and the socket open; a step that recorded an
  // error closes the socket.
  if (!done && GetStatus() != kEncryptOk) FailSocket(socket);
  return done;
}

void BaseTLSEncryptHandler::Encrypt(const uint8_t* bytes, size_t length, EncryptSocket* socket, bool hand_over) {
  // Every Encrypt call also drives a handshake step.
  if (Handshake(socket)) {
    if (length) ctx_->Encrypt(bytes, length, socket);
  } else if (length && GetStatus() == kEncryptOk) {
    // Plaintext is copied into pending_ before the handshake ends, so hand_over bytes can still be
    // deleted below. Once the status shows failure, the bytes are not kept.
    pending_.append(bytes, int64_t(length));
  }
  if (hand_over) delete[] bytes;
}

const uint8_t* BaseTLSEncryptHandler::Decrypt(const uint8_t* bytes, size_t* length, EncryptSocket* socket) {
  if (!ctx_) {
    qv_assert(status_ != kEncryptOk);
    *length = 0;
    return nullptr;
  }
  return ctx_->Decrypt(bytes, length, socket);
}

void BaseTLSEncryptHandler::OnConnectionEstablished(EncryptSocket* socket) {
  if (pending_.empty()) return;
  // Moved out and cleared before sending, so pending_ is empty afterwards whatever state the move
  // left it in.
  Vector<uint8_t> pending = std::move(pending_);
  pending_.clear();
  ctx_->Encrypt(pending.begin(), size_t(pending.size()), socket);
}

std::shared_ptr<X509SyncCertificate> BaseTLSEncryptHandler::GetPeerCertificate() const {
  return ctx_ ? ctx_->GetPeerCertificate() : nullptr;
}

// ---------------------------------------------------------------------------

TLSEncryptHandler::TLSEncryptHandler(int role, bool verify_peer) : BaseTLSEncryptHandler(nullptr) {
  EncryptHandler::SetRole(role);
  auto ctx = std::make_unique<TLSConnectionCtx>(this, role, verify_peer);
  // System authorities are loaded only when the peer is verified.
  if (verify_peer) ctx->UseSystemCAs();
  InstallContext(std::move(ctx));
}

FingerprintCheckTLSEncryptHandler::FingerprintCheckTLSEncryptHandler() {
  EncryptHandler::SetRole(kRoleConnecting);
  // The result is not kept; a failed install leaves ctx_ null, which AddTrustedFingerprint
  // reports.
  InstallContext(std::make_unique<FingerprintCheckTLSConnectionCtx>(this));
}

bool FingerprintCheckTLSEncryptHandler::AddTrustedFingerprint(const std::shared_ptr<Vector<uint8_t>>& fingerprint) {
  auto* ctx = dynamic_cast<FingerprintCheckTLSConnectionCtx*>(ctx_.get());
  if (!ctx) {
    log_error("TLS: no context to add a trusted fingerprint to");
    SetStatus(kEncryptTlsFailure);
    return false;
  }
  ctx->AddTrustedFingerprint(fingerprint);
  return true;
}
