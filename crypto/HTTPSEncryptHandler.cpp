// The HTTPS client handler (see HTTPSEncryptHandler.h).
#include "crypto/HTTPSEncryptHandler.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <vector>

#include "crypto/OpenSSLSupport.h"
#include "crypto/TLSConnectionCtx.h"
#include "crypto/TrustedCAs.h"
#include "foundation/qvlog.h"

namespace {

constexpr size_t kReadPiece = 512 * 1024;

struct Shared {
  std::mutex mutex;
  SSL_CTX* ctx = nullptr;
  bool made = false;
  bool have_cas = false;
};

Shared& shared() {
  // The state is never destroyed, so the mutex and context stay usable for handlers that run while
  // the process exits.
  static Shared* s = new Shared;
  return *s;
}

// A new reference to the shared context (made on first use), or null when
// it could not be made; whether trusted CAs were loaded into it.
SSL_CTX* take_shared_context(bool* have_cas) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  // `made` is set before the attempt, so a context that failed to be made is not tried again until
  // ResetSharedContext; each handler then gets a null context and fails in its constructor.
  if (!s.made) {
    s.made = true;
    openssl_init_once();
    s.ctx = SSL_CTX_new(TLS_method());
    if (!s.ctx) {
      log_error("HTTPS: Can't initialize OpenSSL context: %s", openssl_error_text());
    } else {
      s.have_cas = LoadTrustedCAs(s.ctx);
      SSL_CTX_set_options(s.ctx, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3);
      SSL_CTX_set_session_cache_mode(s.ctx, SSL_SESS_CACHE_SERVER);
      static const unsigned char kSessionContext[4] = {1, 0, 0, 0};
      SSL_CTX_set_session_id_context(s.ctx, kSessionContext, sizeof kSessionContext);
    }
  }
  *have_cas = s.have_cas;
  // The caller gets its own reference and must free it; ResetSharedContext can then drop the
  // shared one without ending live handlers.
  if (s.ctx) SSL_CTX_up_ref(s.ctx);
  return s.ctx;
}

// The one read buffer of the handlers (network thread).
uint8_t* read_buffer() {
  // One 512 KiB buffer per thread, shared by Flush and Decrypt of every handler on it; its
  // contents last only until the next call that uses it.
  thread_local std::vector<uint8_t> buffer(kReadPiece);
  return buffer.data();
}

bool is_numeric_address(const char* host) {
  uint8_t addr[16];
  return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

}  // namespace

void HTTPSEncryptHandler::ResetSharedContext() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  SSL_CTX_free(s.ctx);  // live handlers keep their own reference
  s.ctx = nullptr;
  s.made = false;
  s.have_cas = false;
}

std::unique_ptr<HTTPSEncryptHandler> HTTPSEncryptHandler::Create(const char* host, bool skip_verification) {
  return std::unique_ptr<HTTPSEncryptHandler>(new HTTPSEncryptHandler(host, skip_verification));
}

HTTPSEncryptHandler::HTTPSEncryptHandler(const char* host, bool skip_verification)
    : EncryptHandler(nullptr), host_(host ? host : ""), skip_verification_(skip_verification) {
  role_ = kRoleConnecting;
  bool have_cas = false;
  SSL_CTX* ctx = take_shared_context(&have_cas);
  ssl_ = ctx ? SSL_new(ctx) : nullptr;
  // SSL_new took its own reference to the context, so the one from take_shared_context is released
  // here.
  SSL_CTX_free(ctx);  // the connection holds its own reference
  read_bio_ = BIO_new(BIO_s_mem());
  write_bio_ = BIO_new(BIO_s_mem());
  // The BIOs are not yet attached, so each is freed on its own; after SSL_set_bio, SSL_free in the
  // destructor frees them with the connection.
  if (!ssl_ || !read_bio_ || !write_bio_) {
    log_error("HTTPS: OpensslEncryptHandler error in constructor");
    ERR_clear_error();
    SSL_free(ssl_);
    BIO_free(read_bio_);
    BIO_free(write_bio_);
    ssl_ = nullptr;
    read_bio_ = write_bio_ = nullptr;
    SetStatus(kEncryptTlsFailure);
    return;
  }
  SSL_set_bio(ssl_, read_bio_, write_bio_);
  SSL_set_connect_state(ssl_);
  if (skip_verification_) return;
  // Without trusted authorities nothing can be verified: the request fails
  // rather than going out unverified (the missing location was logged when
  // the shared context was made).
  if (!have_cas) {
    SetStatus(kEncryptTlsFailure);
    return;
  }
  // The server must prove the request's host: its name goes out for the
  // server to choose its certificate, and the certificate must carry it.
  SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
  bool named = !host_.empty();
  // A numeric host is matched against the certificate's IP addresses and sent as no server name,
  // since the server name extension carries only names.
  if (named && is_numeric_address(host_.c_str())) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str()) == 1;
  } else if (named) {
    // A name is both sent as the server name and required in the certificate; either call failing
    // leaves the connection unverifiable.
    named = SSL_set_tlsext_host_name(ssl_, host_.c_str()) == 1 && SSL_set1_host(ssl_, host_.c_str()) == 1;
  }
  if (!named) {
    log_error("HTTPS: connection [%s] has no host name to verify", host_.c_str());
    SetStatus(kEncryptTlsFailure);
  }
}

HTTPSEncryptHandler::~HTTPSEncryptHandler() { SSL_free(ssl_); }

void HTTPSEncryptHandler::Fail(EncryptSocket* socket) {
  // Only the first failure status is kept; the socket is told in every case.
  if (status_ == kEncryptOk) SetStatus(kEncryptTlsFailure);
  if (socket) socket->raise_error(kTlsFailedError, "HTTPS");
}

void HTTPSEncryptHandler::Abort(EncryptSocket* socket) {
  unsigned long code = ERR_get_error();
  const char* host = host_.empty() ? "server" : host_.c_str();
  int status = kEncryptTlsFailure;
  // Only the oldest queued OpenSSL error is read; the others are cleared below so that later calls
  // on this thread do not see them.
  if (code) {
    const char* func = ERR_lib_error_string(code);
    const char* reason = ERR_reason_error_string(code);
    log_error("HTTPS: connection [%s] has been aborted - code: %d, func: \"%s\", reason: \"%s\"", host,
              int(code & 0x7FFFFFFF), func ? func : "", reason ? reason : "");
    int r = ERR_GET_REASON(code);
    // Certificate rejections, by this side or in the server's alert, are told apart from other TLS
    // failures so that callers can report a missing or bad certificate.
    if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
        (r == SSL_R_CERTIFICATE_VERIFY_FAILED || r == SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED ||
         r == SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED || r == SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN))
      status = kEncryptNoCertificate;
  } else {
    log_error("HTTPS: connection [%s] has been aborted", host);
  }
  ERR_clear_error();
  // Whatever the failure, the connection delivers nothing more.
  if (status_ == kEncryptOk) SetStatus(status);
  (void)socket;
}

void HTTPSEncryptHandler::Flush(EncryptSocket* socket) {
  if (!write_bio_ || !socket) return;
  uint8_t* buffer = read_buffer();
  // Drains everything OpenSSL has queued for the wire, in pieces of up to 512 KiB, each written
  // raw to the socket.
  while (BIO_ctrl_pending(write_bio_) > 0) {
    int n = BIO_read(write_bio_, buffer, int(kReadPiece));
    if (n <= 0) {
      if (!BIO_should_retry(write_bio_)) log_error("HTTPS: OpensslEncryptHandler::encrypt (2) error %d", n);
      return;
    }
    socket->write_raw(buffer, size_t(n));
  }
}

bool HTTPSEncryptHandler::Handshake(EncryptSocket* socket) {
  if (!ssl_ || status_ != kEncryptOk) {
    if (socket) Fail(socket);
    return false;
  }
  if (established_) return true;
  int r = SSL_connect(ssl_);
  if (r <= 0) {
    int kind = SSL_get_error(ssl_, r);
    // Waiting for more bytes in either direction is the normal course of a handshake over memory
    // buffers; any other error ends the connection.
    if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) Abort(socket);
  }
  // Flushed after every step, so the records this step produced (such as the first hello) reach
  // the server.
  Flush(socket);
  if (r != 1) return false;
  established_ = true;
  if (!pending_.empty()) {
    // The moved-out vector is cleared explicitly so that pending_ is empty whatever state the move
    // left it in.
    Vector<uint8_t> pending = std::move(pending_);
    pending_.clear();
    // Plaintext queued by Encrypt before the handshake ended is written once and sent at once.
    if (SSL_write(ssl_, pending.begin(), int(pending.size())) <= 0)
      log_error("HTTPS: encrypt error %d", SSL_get_error(ssl_, -1));
    Flush(socket);
  }
  return true;
}

void HTTPSEncryptHandler::Encrypt(const uint8_t* bytes, size_t length, EncryptSocket* socket, bool hand_over) {
  if (!ssl_) {
    log_error("HTTPS: Can't encrypt without ssl member");
  } else if (length && status_ == kEncryptOk) {
    if (!established_) {
      // Held until Handshake sees the connection established; this call also drives the handshake
      // one step.
      pending_.append(bytes, int64_t(length));
      Handshake(socket);
    } else if (SSL_write(ssl_, bytes, int(length)) <= 0) {
      log_error("HTTPS: encrypt error %d", SSL_get_error(ssl_, -1));
      ERR_clear_error();
    } else {
      Flush(socket);
    }
  }
  // With hand_over the handler owns the bytes and frees them on every path, including the failures
  // above.
  if (hand_over) delete[] bytes;
}

const uint8_t* HTTPSEncryptHandler::Decrypt(const uint8_t* bytes, size_t* length, EncryptSocket* socket) {
  size_t n = *length;
  *length = 0;
  // Received bytes are never passed on as if they had been decrypted.
  if (!ssl_ || !read_bio_) {
    if (status_ == kEncryptOk) SetStatus(kEncryptTlsFailure);
    return nullptr;
  }
  if (status_ != kEncryptOk) return nullptr;
  output_.clear();
  // Received ciphertext goes into the memory BIO from which OpenSSL reads; a short write fails the
  // connection.
  if (n > 0 && BIO_write(read_bio_, bytes, int(n)) != int(n)) {
    log_error("HTTPS: HTTPSEncryptHandler::decrypt error %d", -1);
    SetStatus(kEncryptTlsFailure);
    return nullptr;
  }
  if (Handshake(socket)) {
    uint8_t* buffer = read_buffer();
    for (;;) {
      // Reads every record the buffered bytes complete; a read that needs more bytes ends the loop
      // without error.
      int r = SSL_read(ssl_, buffer, int(kReadPiece));
      if (r > 0) {
        // The piece is copied out before Flush, which reuses the same thread buffer; reading can
        // queue records to send.
        output_.append(buffer, r);
        Flush(socket);
        continue;
      }
      int kind = SSL_get_error(ssl_, r);
      if (kind == SSL_ERROR_SSL || kind == SSL_ERROR_SYSCALL) Abort(socket);
      break;
    }
  }
  Flush(socket);
  if (status_ != kEncryptOk || output_.empty()) return nullptr;
  *length = size_t(output_.size());
  // Points into output_, which stays valid until the next Decrypt call clears it.
  return output_.begin();
}
