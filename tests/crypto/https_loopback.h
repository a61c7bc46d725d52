// An HTTPS exchange on 127.0.0.1 for the tests and benchmarks of the HTTPS
// handler: certificates made on the spot, a TLS server on a thread of its
// own that answers one request (or sends bytes that are no TLS), and the
// HTTP client's part driven over a blocking socket.
#pragma once

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/EncryptHandler.h"
#include "crypto/HTTPSEncryptHandler.h"

namespace https_test {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A certificate for `name` (with the subject alternative name `san`, none
// when empty) under `issuer`, or self-signed when `issuer` is null.
inline X509Ptr make_cert(const char* name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                         const char* san) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 42);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (san && *san) add(NID_subject_alt_name, san);
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// One TLS server connection at a time on 127.0.0.1: it answers the request
// with `body`, or sends `garbage` instead of a handshake.
class HttpsTestServer {
 public:
  std::string body;
  std::string raw_answer;  // when set, sent instead of a 200 with `body`
  std::string garbage;
  std::string sni;  // the server name the client sent

  HttpsTestServer(X509* cert, EVP_PKEY* key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    SSL_CTX_set_tlsext_servername_callback(ctx_, &HttpsTestServer::OnName);
    SSL_CTX_set_tlsext_servername_arg(ctx_, this);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4) != 0) return;
    socklen_t n = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~HttpsTestServer() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }

  // Serves one connection on a thread of its own (the answer is made
  // before).
  void Start() {
    answer_ = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    answer_ += body;
    if (!raw_answer.empty()) answer_ = raw_answer;
    thread_ = std::thread([this] { ServeOne(); });
  }
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }
  int port = 0;  // 0: the server could not listen

 private:
  static int OnName(SSL* ssl, int*, void* self) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    static_cast<HttpsTestServer*>(self)->sni = name ? name : "";
    return SSL_TLSEXT_ERR_OK;
  }

  void ServeOne() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    timeval t{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    if (!garbage.empty()) {
      char b[512];
      recv(fd, b, sizeof b, 0);
      send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    } else {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char b[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, b, sizeof b);
          if (n <= 0) break;
          request.append(b, size_t(n));
        }
        for (size_t at = 0; at < answer_.size();) {
          int n = SSL_write(ssl, answer_.data() + at, int(std::min<size_t>(answer_.size() - at, 1 << 20)));
          if (n <= 0) break;
          at += size_t(n);
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ERR_clear_error();
    }
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }

  std::string answer_;
  SSL_CTX* ctx_;
  int listener_;
  std::thread thread_;
};

// The HTTP client's part: connect, handshake, one request, read the answer
// until the connection ends or fails.
struct Exchange {
  int status = 0;
  std::string answer;
  int pieces = 0;      // decrypts that yielded plaintext
  uint64_t bytes = 0;  // plaintext received
  int error = 0;
};

class FdSocket : public EncryptSocket {
 public:
  explicit FdSocket(int fd) : fd_(fd) {}
  int error = 0;
  void write_raw(const uint8_t* bytes, size_t length) override {
    for (size_t at = 0; at < length;) {
      ssize_t n = send(fd_, bytes + at, length - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += size_t(n);
    }
  }
  void write_raw_buffer(uint8_t* bytes, size_t length) override {
    write_raw(bytes, length);
    delete[] bytes;
  }
  void raise_error(int code, const char*) override { error = code; }
  void mark_dirty() override {}

 private:
  int fd_;
};

// `keep`: the answer is kept (else only counted).
inline Exchange fetch(HTTPSEncryptHandler& handler, int port, bool keep = true) {
  Exchange x;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    x.status = -1;
    return x;
  }
  FdSocket socket(fd);
  handler.Handshake(&socket);
  const std::string request = "GET /file HTTP/1.1\r\nHost: localhost\r\n\r\n";
  handler.Encrypt(reinterpret_cast<const uint8_t*>(request.data()), request.size(), &socket, false);
  std::vector<uint8_t> buffer(64 * 1024);
  while (handler.GetStatus() == 0 && socket.error == 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) break;
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    size_t len = size_t(n);
    const uint8_t* plain = handler.Decrypt(buffer.data(), &len, &socket);
    if (plain && len) {
      if (keep) x.answer.append(reinterpret_cast<const char*>(plain), len);
      x.bytes += len;
      x.pieces++;
    }
  }
  close(fd);
  x.status = handler.GetStatus();
  x.error = socket.error;
  return x;
}

inline std::string body_of(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

}  // namespace https_test
