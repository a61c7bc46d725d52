// Encrypt handlers that run TLS through a connection context
// (TLSConnectionCtx.h): the common part that holds the context and the
// plaintext written before the handshake completed, a TLS client that
// verifies the server or not, and a client that accepts only servers whose
// certificate fingerprint is pinned. The management client uses one of the
// two clients; peer connections of managed folders have their own handler
// (PeerTLSEncryptHandler.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/EncryptHandler.h"
#include "crypto/TLSConnectionCtx.h"

class BaseTLSEncryptHandler : public EncryptHandler, public TLSConnectionCtx::Listener {
 public:
  // An existing context keeps its role.
  void SetRole(int role) override;
  const char* GetName() const override { return "TLS"; }
  bool IsEstablished() const override { return ctx_ && ctx_->IsEstablished(); }
  // Plaintext written before the handshake completes waits and goes first.
  void Encrypt(const uint8_t* bytes, size_t length, EncryptSocket* socket, bool hand_over) override;
  const uint8_t* Decrypt(const uint8_t* bytes, size_t* length, EncryptSocket* socket) override;
  bool Handshake(EncryptSocket* socket) override;
  // The handler's own status, else the one the context's error gives.
  int GetStatus() const override;

  // The peer's certificate once established; null without a context.
  std::shared_ptr<X509SyncCertificate> GetPeerCertificate() const;
  TLSConnectionCtx* context() const { return ctx_.get(); }

 protected:
  explicit BaseTLSEncryptHandler(std::shared_ptr<FolderEncryptionKey> key);
  void OnConnectionEstablished(EncryptSocket* socket) override;
  // Takes an initialised context; a context that failed to initialise
  // leaves the handler failed (status 1), the process going on.
  bool InstallContext(std::unique_ptr<TLSConnectionCtx> ctx);
  // Ends a failed connection with the TLS failure error.
  void FailSocket(EncryptSocket* socket);

  std::unique_ptr<TLSConnectionCtx> ctx_;
  Vector<uint8_t> pending_;
};

// A TLS client (or server) without certificates of its own. With
// verification the server's chain must verify against the system's trusted
// certificate authorities.
class TLSEncryptHandler : public BaseTLSEncryptHandler {
 public:
  TLSEncryptHandler(int role, bool verify_peer);

 protected:
  TLSEncryptHandler() : BaseTLSEncryptHandler(nullptr) {}
};

// A TLS client that trusts a server only by the SHA-256 fingerprint of its
// certificate; add the pinned fingerprint before the first byte flows.
class FingerprintCheckTLSEncryptHandler : public TLSEncryptHandler {
 public:
  FingerprintCheckTLSEncryptHandler();
  // False (logged) when the handler has no context.
  bool AddTrustedFingerprint(const std::shared_ptr<Vector<uint8_t>>& fingerprint);
};
