// One TLS connection driven over two OpenSSL memory buffers, so that the
// network thread keeps the real socket: bytes from the network are fed in,
// what OpenSSL produces is written raw to the socket. Peer connections of
// managed folders and the management client take TLS 1.2 with the one suite
// "AES128-SHA"; a variant checks the server against pinned fingerprints,
// another checks a managed folder's peer against its root and access list.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/X509Cert.h"
#include "foundation/templates.h"

class EncryptSocket;
class ManagedFolderKey;

// Socket error a failed TLS connection ends with (connection aborted).
constexpr int kTlsFailedError = 53;

class TLSConnectionCtx {
 public:
  // Told once when the handshake completes.
  class Listener {
   public:
    virtual void OnConnectionEstablished(EncryptSocket* socket) = 0;

   protected:
    ~Listener() = default;
  };

  // What ended the handshake, from the oldest queued OpenSSL error.
  enum ErrorCode : int {
    kTlsOk = 0,
    kTlsCertExpired = 1,    // the peer's certificate expired alert
    kTlsCertRevoked = 2,    // the peer's certificate revoked alert
    kTlsCertUnknown = 3,    // the peer's certificate unknown alert
    kTlsNoCertificate = 4,  // no certificate returned or no certificate alert
    kTlsVerifyFailed = 5,   // this side refused the peer's certificate
    kTlsOther = 6,          // anything else
  };
  // The handler status an error code gives (1 failure, 2 certificate
  // refused by the peer, 3 no certificate or verification failed).
  static int StatusOf(int error_code);

  TLSConnectionCtx(Listener* listener, int role, bool verify_peer);
  virtual ~TLSConnectionCtx();
  TLSConnectionCtx(const TLSConnectionCtx&) = delete;
  TLSConnectionCtx& operator=(const TLSConnectionCtx&) = delete;

  // Set before Init. The trusted CA becomes the only certificate of the
  // context's store; the own certificate must carry its private key.
  void SetTrustedCA(std::shared_ptr<X509SyncCertificate> ca) { trusted_ca_ = std::move(ca); }
  void SetOwnCertificate(std::shared_ptr<X509SyncCertificate> cert, CertificateChain chain) {
    own_cert_ = std::move(cert);
    chain_ = std::move(chain);
  }

  // Without a trusted CA, verify against the system's certificate
  // authorities (TrustedCAs.h).
  void UseSystemCAs() { use_system_cas_ = true; }

  // Makes the OpenSSL objects; false with the reason logged. Does nothing
  // once done.
  bool Init();
  bool IsEstablished() const { return initialised_ && established_; }
  int role() const { return role_; }
  int error_code() const { return error_; }

  // Writes plaintext into the connection and sends what it produces.
  void Encrypt(const uint8_t* bytes, size_t length, EncryptSocket* socket);
  // Feeds network bytes (advancing the handshake); the plaintext they
  // complete, valid until the next call, or null with `*length` 0.
  const uint8_t* Decrypt(const uint8_t* bytes, size_t* length, EncryptSocket* socket);
  // True once established; otherwise one handshake step.
  bool HandshakeStep(EncryptSocket* socket);
  // Sends the close notification.
  void Shutdown(EncryptSocket* socket);
  // The peer's certificate once established (with verification on).
  std::shared_ptr<X509SyncCertificate> GetPeerCertificate() const { return peer_cert_; }
  // OpenSSL's verification result of the peer's chain (X509_V_*).
  long GetVerifyResult() const;
  // Negotiated suite and version ("" before the handshake).
  const char* GetCipherName() const;
  const char* GetVersionName() const;

 protected:
  // A variant's check of the peer's chain, run in place of OpenSSL's own
  // verification (which it runs itself): 1 accepts, 0 refuses with the
  // store's error set. The plain context keeps OpenSSL's.
  virtual bool HasOwnCheck() const { return false; }
  virtual int CheckCertificate(X509_STORE_CTX* /*store*/) { return 0; }
  // Runs OpenSSL's chain verification; the chain it built, top first.
  static bool VerifyChain(X509_STORE_CTX* store, CertificateChain* chain);

 private:
  static int VerifyCallback(X509_STORE_CTX* store, void* self);
  void Fail(const char* what);
  void Abort();
  void Flush(EncryptSocket* socket);
  void FreeAll();

  Listener* listener_;
  int role_;
  int error_ = kTlsOk;
  std::shared_ptr<X509SyncCertificate> trusted_ca_;
  std::shared_ptr<X509SyncCertificate> own_cert_;
  CertificateChain chain_;
  bool verify_peer_;
  bool use_system_cas_ = false;
  bool initialised_ = false;
  bool established_ = false;
  Vector<uint8_t> output_;
  std::shared_ptr<X509SyncCertificate> peer_cert_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* read_bio_ = nullptr;   // network to OpenSSL
  BIO* write_bio_ = nullptr;  // OpenSSL to network
};

// Accepts a server only when the SHA-256 fingerprint of its certificate is
// one of the trusted ones: a pinned fingerprint accepts a self-signed server,
// an empty list refuses every server.
class FingerprintCheckTLSConnectionCtx : public TLSConnectionCtx {
 public:
  explicit FingerprintCheckTLSConnectionCtx(Listener* listener);
  // Empty fingerprints are ignored.
  void AddTrustedFingerprint(const std::shared_ptr<Vector<uint8_t>>& fingerprint);

 protected:
  bool HasOwnCheck() const override { return true; }
  int CheckCertificate(X509_STORE_CTX* store) override;

 private:
  std::vector<std::shared_ptr<Vector<uint8_t>>> fingerprints_;
};

// A managed folder's peer: both sides present their access certificate with
// its chain; the peer's chain must verify against the folder's root and be
// admitted by the folder's access list (none attached refuses).
class PeerTLSConnectionCtx : public TLSConnectionCtx {
 public:
  PeerTLSConnectionCtx(Listener* listener, int role, std::shared_ptr<ManagedFolderKey> key);

 protected:
  bool HasOwnCheck() const override { return true; }
  int CheckCertificate(X509_STORE_CTX* store) override;

 private:
  std::shared_ptr<ManagedFolderKey> key_;
};
