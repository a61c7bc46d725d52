// TLS connections over memory buffers (see TLSConnectionCtx.h).
#include "crypto/TLSConnectionCtx.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstring>

#include "crypto/EncryptHandler.h"
#include "crypto/ManagedFolderKey.h"
#include "crypto/OpenSSLSupport.h"
#include "crypto/TrustedCAs.h"
#include "foundation/Clock.h"
#include "foundation/qvlog.h"

namespace {

// Log category for the informational lines this file writes.
constexpr uint32_t kLogCrypto = 0x1000;
// Size of the stack buffers used for draining the write buffer and for SSL_read, 16 KiB per pass;
// larger amounts take several loop passes.
constexpr size_t kWorkBuffer = 16 * 1024;
constexpr int kVerifyDepth = 9;
// Session lifetime passed to SSL_CTX_set_timeout: 36000 seconds, which is ten hours.
constexpr long kSessionSeconds = 36000;
// The only suite offered. Init caps the version at TLS 1.2, so this list is the one that applies.
const char kSuite[] = "AES128-SHA";

// The suite can be negotiated with this context's versions and security
// level.
bool suite_usable(SSL_CTX* ctx) {
  // A throwaway connection is needed because the supported list is computed per connection, after
  // the context's suites are filtered by protocol version and security level. An empty list means
  // no handshake could succeed.
  SSL* probe = SSL_new(ctx);
  if (!probe) return false;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(probe);
  bool usable = ciphers && sk_SSL_CIPHER_num(ciphers) > 0;
  sk_SSL_CIPHER_free(ciphers);
  SSL_free(probe);
  return usable;
}

// The error code of the oldest queued OpenSSL error.
int error_code_of(unsigned long code) {
  // Errors from any library other than SSL collapse to kTlsOther, and within SSL only the listed
  // reasons get their own code. For example, the peer's certificate-expired alert becomes
  // kTlsCertExpired, which StatusOf turns into kEncryptCertRefused.
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return TLSConnectionCtx::kTlsOther;
  switch (ERR_GET_REASON(code)) {
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED: return TLSConnectionCtx::kTlsCertExpired;
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED: return TLSConnectionCtx::kTlsCertRevoked;
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN: return TLSConnectionCtx::kTlsCertUnknown;
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_NO_CERTIFICATE: return TLSConnectionCtx::kTlsNoCertificate;
    case SSL_R_CERTIFICATE_VERIFY_FAILED: return TLSConnectionCtx::kTlsVerifyFailed;
    default: return TLSConnectionCtx::kTlsOther;
  }
}

// Names only the retry kinds for the log; SSL_ERROR_SSL, SSL_ERROR_SYSCALL and every other kind
// print as UNKNOWN.
const char* error_kind_name(int kind) {
  switch (kind) {
    case SSL_ERROR_WANT_READ: return "WANT_READ";
    case SSL_ERROR_WANT_WRITE: return "WANT_WRITE";
    case SSL_ERROR_WANT_CONNECT: return "WANT_CONNECT";
    case SSL_ERROR_WANT_ACCEPT: return "WANT_ACCEPT";
    default: return "UNKNOWN";
  }
}

}  // namespace

// The three alert codes mean the peer refused this side's certificate. A missing certificate and a
// local verification failure share one status. kTlsOther and any unlisted value fall to the
// generic TLS failure.
int TLSConnectionCtx::StatusOf(int error_code) {
  switch (error_code) {
    case kTlsOk: return kEncryptOk;
    case kTlsCertExpired:
    case kTlsCertRevoked:
    case kTlsCertUnknown: return kEncryptCertRefused;
    case kTlsNoCertificate:
    case kTlsVerifyFailed: return kEncryptNoCertificate;
    default: return kEncryptTlsFailure;
  }
}

// Only records settings; no OpenSSL object exists until Init.
TLSConnectionCtx::TLSConnectionCtx(Listener* listener, int role, bool verify_peer)
    : listener_(listener), role_(role), verify_peer_(verify_peer) {}

TLSConnectionCtx::~TLSConnectionCtx() { FreeAll(); }

// Every OpenSSL free call here accepts null, so FreeAll can run on a partly built or already freed
// context.
void TLSConnectionCtx::FreeAll() {
  // ssl_ is tested before it is reset, so the test tells whether a connection existed. After
  // SSL_set_bio the connection owns both buffers, so they are freed on their own only when there
  // was none.
  SSL_free(ssl_);  // frees both memory buffers with it
  if (!ssl_) {
    BIO_free(read_bio_);
    BIO_free(write_bio_);
  }
  SSL_CTX_free(ctx_);
  ssl_ = nullptr;
  read_bio_ = write_bio_ = nullptr;
  ctx_ = nullptr;
  // Clearing initialised_ lets a later Init build everything anew.
  initialised_ = false;
}

// Logs a fixed text rather than the OpenSSL queue; callers clear the queue first where it holds
// nothing useful.
void TLSConnectionCtx::Fail(const char* what) {
  log_error("TLS: %s", what);
  FreeAll();
}

// Builds in a fixed order: protocol and suite limits, the suite check, the trust store,
// verification settings, the own key and certificate, then one connection with its two memory
// buffers. Each failure path frees what was made, so a retry starts afresh.
bool TLSConnectionCtx::Init() {
  if (initialised_) return true;
  openssl_init_once();
  // Clearing the queue keeps earlier errors out of openssl_error_text and out of Abort's reading
  // of the oldest error.
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_method());
  if (!ctx_) {
    log_error("TLS: can't initialize OpenSSL context: %s", openssl_error_text());
    return false;
  }
  // TLS 1.2 at most: above it the 1.3 suites would apply instead of the one
  // suite peers expect.
  SSL_CTX_set_options(ctx_, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
  // Both calls return 1 on success; the cipher list call fails when none of the named suites is
  // available.
  if (SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION) != 1 || SSL_CTX_set_cipher_list(ctx_, kSuite) != 1) {
    log_error("TLS: %s", openssl_error_text());
    FreeAll();
    return false;
  }
  // A system policy above level 1 may refuse the suite: lower the level only
  // then, and fail when even that does not make it usable (a configuration
  // that refuses TLS 1.2, for one).
  if (!suite_usable(ctx_) && SSL_CTX_get_security_level(ctx_) > 1) {
    // Level 1 is the only lower level tried. A level that already admits the suite is left as it
    // is.
    SSL_CTX_set_security_level(ctx_, 1);
  }
  // This second check covers both cases: the level was already at most 1, or lowering it did not
  // help.
  if (!suite_usable(ctx_)) {
    ERR_clear_error();
    Fail("the suite AES128-SHA with TLS 1.2 is refused by this system's configuration");
    return false;
  }
  // System authorities go into the context's default store only when no CA of our own is given.
  if (!trusted_ca_ && use_system_cas_) LoadTrustedCAs(ctx_);
  // A store holding just this CA replaces the context's default one. SSL_CTX_set_cert_store takes
  // ownership of it, so it is freed here only on failure.
  if (trusted_ca_ && trusted_ca_->GetX509()) {
    X509_STORE* store = X509_STORE_new();
    if (!store || X509_STORE_add_cert(store, const_cast<X509*>(trusted_ca_->GetX509())) != 1) {
      X509_STORE_free(store);
      Fail("error during initialization");
      return false;
    }
    SSL_CTX_set_cert_store(ctx_, store);
  }
  SSL_CTX_set_verify_depth(ctx_, kVerifyDepth);
  SSL_CTX_set_timeout(ctx_, kSessionSeconds);
  // Certificates are checked at the time of the process clock (tests move
  // it), not OpenSSL's own reading.
  X509_VERIFY_PARAM_set_time(SSL_CTX_get0_param(ctx_), time_t(get_wall_seconds()));
  // The verification time set above is fixed when Init runs, so a long-lived context checks
  // against that moment. With verification on, a peer without a certificate fails the handshake,
  // and a server asks for the client's certificate only on the first handshake. A variant's
  // callback replaces OpenSSL's whole chain verification, which is why variants call VerifyChain
  // themselves.
  if (verify_peer_) {
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE, nullptr);
    if (HasOwnCheck()) SSL_CTX_set_cert_verify_callback(ctx_, VerifyCallback, this);
  } else {
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  }
  SSL_CTX_set_read_ahead(ctx_, 1);
  if (own_cert_) {
    for (const auto& c : chain_) {
      // Each chain certificate is duplicated because SSL_CTX_add_extra_chain_cert takes ownership
      // of what it is given. A copy is freed here only when adding fails, and null or empty
      // entries are skipped.
      X509* copy = c && c->GetX509() ? X509_dup(c->GetX509()) : nullptr;
      if (copy && SSL_CTX_add_extra_chain_cert(ctx_, copy) != 1) X509_free(copy);
    }
    std::shared_ptr<RSAPrivateKey> key = own_cert_->GetPrivateKey();
    // A certificate without its key cannot serve: the connection fails, the
    // process goes on.
    if (!key || !key->GetKey() || SSL_CTX_use_PrivateKey(ctx_, key->GetKey()) != 1) {
      // Without a key object the message says so; with one, the OpenSSL queue gives the reason.
      log_error("TLS: use RSA private key error: \"%s\"", key ? openssl_error_text() : qstring("no private key"));
      FreeAll();
      return false;
    }
    // SSL_CTX_use_certificate takes its own reference, so the X509 stays owned by own_cert_.
    if (!own_cert_->GetX509() || SSL_CTX_use_certificate(ctx_, const_cast<X509*>(own_cert_->GetX509())) != 1) {
      log_error("TLS: use certificate error: \"%s\"", openssl_error_text());
      FreeAll();
      return false;
    }
  }
  // One connection per context. The memory buffers grow as needed, so writes into them do not
  // block.
  ssl_ = SSL_new(ctx_);
  read_bio_ = BIO_new(BIO_s_mem());
  write_bio_ = BIO_new(BIO_s_mem());
  if (!ssl_ || !read_bio_ || !write_bio_) {
    ERR_clear_error();
    Fail("error during initialization");
    return false;
  }
  // SSL_set_bio hands both buffers to the connection, which FreeAll relies on: from here on,
  // SSL_free releases them.
  SSL_set_bio(ssl_, read_bio_, write_bio_);
  initialised_ = true;
  return true;
}

// Bridges OpenSSL's C callback to the variant's virtual check. `self` is the context registered in
// Init, so it must outlive its connection.
int TLSConnectionCtx::VerifyCallback(X509_STORE_CTX* store, void* self) {
  return static_cast<TLSConnectionCtx*>(self)->CheckCertificate(store);
}

bool TLSConnectionCtx::VerifyChain(X509_STORE_CTX* store, CertificateChain* chain) {
  // Runs the default verification that the custom callback otherwise replaces; it sets the store's
  // error code.
  bool ok = X509_verify_cert(store) == 1;
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(store);
  // The chain is rebuilt even on failure, from whatever OpenSSL built, and each entry is a copy
  // that outlives the store context. For example, a built chain of leaf, intermediate, root comes
  // out as root, intermediate, leaf.
  chain->clear();
  // OpenSSL lists the peer's own certificate first.
  for (int i = built ? sk_X509_num(built) - 1 : -1; i >= 0; i--)
    chain->push_back(std::make_shared<X509SyncCertificate>(sk_X509_value(built, i), true));
  return ok;
}

// Drains everything OpenSSL queued for the network straight to the socket. Without a socket the
// bytes stay queued for a later Flush.
void TLSConnectionCtx::Flush(EncryptSocket* socket) {
  if (!write_bio_ || !socket) return;
  uint8_t buffer[kWorkBuffer];
  while (BIO_ctrl_pending(write_bio_) > 0) {
    int n = BIO_read(write_bio_, buffer, sizeof buffer);
    if (n <= 0) {
      if (!BIO_should_retry(write_bio_)) log_error("TLS[%p]: flush shoud retry", socket);
      return;
    }
    socket->write_raw(buffer, size_t(n));
  }
}

void TLSConnectionCtx::Abort() {
  // Peeks rather than pops so the oldest error is read; the whole queue is cleared afterwards.
  unsigned long code = ERR_peek_error();
  char text[256] = "";
  if (code) ERR_error_string_n(code, text, sizeof text);
  // The code is masked to its low 31 bits so that it prints as a non-negative int.
  log_error("TLS: connection with a peer has been aborted, direction %d, code: %d, message: \"%s\"", role_,
            int(code & 0x7FFFFFFF), text);
  // A failure without a queued reason still ends the connection.
  error_ = code ? error_code_of(code) : kTlsOther;
  ERR_clear_error();
}

bool TLSConnectionCtx::HandshakeStep(EncryptSocket* socket) {
  // Once error_ is set, every later step returns false without touching OpenSSL, so a failed
  // handshake stays failed.
  if (!initialised_ || error_ != kTlsOk) return false;
  if (established_) return true;
  bool done = false;
  // Each call advances the handshake as far as the bytes already in the read buffer allow.
  int r = role_ == kRoleAccepting ? SSL_accept(ssl_) : SSL_connect(ssl_);
  if (r <= 0) {
    int kind = SSL_get_error(ssl_, r);
    // WANT_READ and WANT_WRITE only mean more peer bytes are needed; any other result ends the
    // connection through Abort.
    if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) Abort();
  } else if (r == 1) {
    done = true;
    if (verify_peer_) {
      // The caller owns the returned reference, and the wrapper takes it over without copying (the
      // false argument) and frees it on destruction.
      X509* peer = SSL_get1_peer_certificate(ssl_);
      if (!peer) {
        log_error("TLS: can't fetch peer certificate: \"%s\"", openssl_error_text());
        // A completed handshake without a peer certificate counts as failed: error_ blocks every
        // later step.
        error_ = kTlsNoCertificate;
        done = false;
      } else {
        peer_cert_ = std::make_shared<X509SyncCertificate>(peer, false);
        log_info(kLogCrypto,
                 "TLS[%p]: certificate has been received, cert ID: \"%B\", IssuerID: \"%B\", "
                 "fingerprint: \"%B\"",
                 socket, &peer_cert_->GetSubjectId(), &peer_cert_->GetIssuerId(), peer_cert_->GetFingerprint().get());
      }
    }
  }
  if (done) {
    established_ = true;
    log_info(kLogCrypto, "TLS[%p]: connection has been established with a peer \"%A\", transport: %s", socket,
             socket ? socket->connection_address() : SockAddr(), socket ? socket->connection_transport() : "");
    log_info(kLogCrypto, "TLS[%p]: cipher: %s, version: %s", socket, GetCipherName(), GetVersionName());
  }
  // Flushed on every path, because a step that waits or fails may still have produced handshake
  // records or an alert.
  Flush(socket);
  // The listener runs after the flush, so the handshake's last records reach the socket before any
  // plaintext it encrypts.
  if (done && listener_) listener_->OnConnectionEstablished(socket);
  return done;
}

// Returns all plaintext the accumulated bytes complete. For example, two whole records of 10 and
// 20 bytes give one 30-byte result, while half a record gives null until the rest arrives.
const uint8_t* TLSConnectionCtx::Decrypt(const uint8_t* bytes, size_t* length, EncryptSocket* socket) {
  size_t n = *length;
  *length = 0;
  if (!ssl_) return nullptr;
  output_.clear();
  if (n > 0) {
    int written = BIO_write(read_bio_, bytes, int(n));
    // A short write means OpenSSL refused the bytes; they are not kept, and the result is null.
    if (written != int(n)) {
      log_error("TLS[%p]: can't write to internal buffer: %d", socket, written);
      return nullptr;
    }
  }
  // Returns true both for an earlier handshake and one just finished, so records that arrive with
  // the final handshake message are read in the same call.
  if (HandshakeStep(socket)) {
    uint8_t buffer[kWorkBuffer];
    for (;;) {
      int r = SSL_read(ssl_, buffer, sizeof buffer);
      if (r > 0) {
        output_.append(buffer, r);
        continue;
      }
      // The loop ends on the first non-positive result: WANT_READ once the buffer is drained, a
      // close notification, or an error. Of these, only SSL_ERROR_SSL marks the connection failed.
      int kind = SSL_get_error(ssl_, r);
      if (kind == SSL_ERROR_WANT_WRITE) Flush(socket);
      if (kind == SSL_ERROR_SSL) Abort();
      break;
    }
  }
  // Reading can itself produce records for the peer, such as alerts, so these are sent too.
  Flush(socket);
  if (output_.empty()) return nullptr;
  *length = size_t(output_.size());
  return output_.begin();
}

void TLSConnectionCtx::Encrypt(const uint8_t* bytes, size_t length, EncryptSocket* socket) {
  if (!ssl_ || length == 0) return;
  // With a memory write buffer, SSL_write takes all the bytes at once or fails. A failure is only
  // logged, and the queue is cleared so it is not read by a later call.
  int r = SSL_write(ssl_, bytes, int(length));
  if (r > 0) {
    Flush(socket);
    return;
  }
  log_error("TLS[%p]: encrypt error: \"%s\"", socket, error_kind_name(SSL_get_error(ssl_, r)));
  ERR_clear_error();
}

void TLSConnectionCtx::Shutdown(EncryptSocket* socket) {
  if (!ssl_ || !established_) return;
  // A single call sends this side's close notification without waiting for the peer's; before
  // establishment nothing is sent.
  SSL_shutdown(ssl_);
  Flush(socket);
}

// Without a connection this reports X509_V_OK, so the value means something only after a
// handshake.
long TLSConnectionCtx::GetVerifyResult() const { return ssl_ ? SSL_get_verify_result(ssl_) : X509_V_OK; }

const char* TLSConnectionCtx::GetCipherName() const {
  const SSL_CIPHER* cipher = ssl_ ? SSL_get_current_cipher(ssl_) : nullptr;
  return cipher ? SSL_CIPHER_get_name(cipher) : "";
}

// The cipher name may show mid-handshake, while the version is given only once established.
const char* TLSConnectionCtx::GetVersionName() const { return ssl_ && established_ ? SSL_get_version(ssl_) : ""; }

// ---------------------------------------------------------------------------
// Pinned fingerprints

FingerprintCheckTLSConnectionCtx::FingerprintCheckTLSConnectionCtx(Listener* listener)
    : TLSConnectionCtx(listener, kRoleConnecting, true) {}

// Duplicates are kept; they only repeat in the comparison and the log.
void FingerprintCheckTLSConnectionCtx::AddTrustedFingerprint(const std::shared_ptr<Vector<uint8_t>>& fingerprint) {
  if (fingerprint && !fingerprint->empty()) fingerprints_.push_back(fingerprint);
}

int FingerprintCheckTLSConnectionCtx::CheckCertificate(X509_STORE_CTX* store) {
  // No authority is trusted here: only a pinned fingerprint admits.
  if (fingerprints_.empty()) return 0;
  // OpenSSL's chain verification is not run here, so the leaf's SHA-256 digest alone decides. The
  // leaf is copied because get0 only lends the pointer, while the wrapper frees what it holds.
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  X509SyncCertificate own(leaf, true);
  std::shared_ptr<Vector<uint8_t>> fingerprint = own.GetFingerprint();
  bool trusted = false;
  // Every pinned entry is compared, and lengths are checked first so memcmp never reads past the
  // shorter one.
  for (const auto& f : fingerprints_)
    if (f->size() == fingerprint->size() && memcmp(f->begin(), fingerprint->begin(), size_t(f->size())) == 0)
      trusted = true;
  log_info(kLogCrypto, "TLS: checking certificate - fingerprint: %B, status: %d, trusted certs count: %Ld",
           fingerprint.get(), int(trusted), int64_t(fingerprints_.size()));
  if (!trusted) {
    // The store's error is what GetVerifyResult later reports.
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
    log_error("TLS: trusted certificate's fingerprints:");
    for (const auto& f : fingerprints_) log_error("TLS: \t%B", f.get());
    return 0;
  }
  // Clearing the error makes GetVerifyResult report X509_V_OK for an accepted pin.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// ---------------------------------------------------------------------------
// Managed folder peers

PeerTLSConnectionCtx::PeerTLSConnectionCtx(Listener* listener, int role, std::shared_ptr<ManagedFolderKey> key)
    : TLSConnectionCtx(listener, role, true), key_(std::move(key)) {}

// The chain must first verify against the context's store; then the folder's access list judges
// it, root first. A refusal sets X509_V_ERR_CERT_REVOKED, which OpenSSL sends as a
// certificate-revoked alert. The peer then ends with kTlsCertRevoked, while this side ends with
// kTlsVerifyFailed.
int PeerTLSConnectionCtx::CheckCertificate(X509_STORE_CTX* store) {
  CertificateChain chain;
  // A chain failure keeps the error OpenSSL set in the store.
  if (!VerifyChain(store, &chain)) return 0;
  const std::shared_ptr<FolderAccessCheck>& acl = key_ ? key_->GetACL() : nullptr;
  if (!acl || !acl->CheckCertificatesChain(chain)) {
    log_error("TLS: the peer's certificate chain is %s",
              acl ? "not admitted by the folder's access list" : "refused: no access list");
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REVOKED);
    return 0;
  }
  return 1;
}
