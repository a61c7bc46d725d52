// The HTTPS handler as the HTTP client drives it, against a TLS server on
// 127.0.0.1 that the test runs with certificates of a test authority; the
// handler's trusted locations point at that authority.
#include "crypto/HTTPSEncryptHandler.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "crypto/TLSEncryptHandler.h"
#include "crypto/TrustedCAs.h"
#include "tests/common/log_capture.h"
#include "tests/crypto/tls_support.h"

using namespace tls_test;

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A certificate for `name` (with the subject alternative name `san`, none
// when empty) under `issuer`, or self-signed when `issuer` is null.
X509Ptr make_cert(const char* name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                  const char* san) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 42);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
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
class TestServer {
 public:
  std::string body;
  std::string garbage;
  std::string sni;  // the server name the client sent

  TestServer(X509* cert, EVP_PKEY* key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    SSL_CTX_set_tlsext_servername_callback(ctx_, &TestServer::OnName);
    SSL_CTX_set_tlsext_servername_arg(ctx_, this);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    socklen_t n = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~TestServer() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }

  // Serves one connection on a thread of its own.
  void Start() {
    thread_ = std::thread([this] { ServeOne(); });
  }
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }
  int port = 0;

 private:
  static int OnName(SSL* ssl, int*, void* self) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    static_cast<TestServer*>(self)->sni = name ? name : "";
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
        std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        for (size_t at = 0; at < answer.size();) {
          int n = SSL_write(ssl, answer.data() + at, int(std::min<size_t>(answer.size() - at, 1 << 20)));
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

  SSL_CTX* ctx_;
  int listener_;
  std::thread thread_;
};

// The HTTP client's part: connect, handshake, one request, read the answer
// until the connection ends or fails.
struct Exchange {
  int status = 0;
  std::string answer;
  int pieces = 0;  // decrypts that yielded plaintext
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

Exchange run(HTTPSEncryptHandler& handler, int port) {
  Exchange x;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  FdSocket socket(fd);
  handler.Handshake(&socket);
  const std::string request = "GET /file HTTP/1.1\r\nHost: localhost\r\n\r\n";
  handler.Encrypt(reinterpret_cast<const uint8_t*>(request.data()), request.size(), &socket,
                  false);
  std::vector<uint8_t> buffer(64 * 1024);
  while (handler.GetStatus() == 0 && socket.error == 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) break;
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    size_t len = size_t(n);
    const uint8_t* plain = handler.Decrypt(buffer.data(), &len, &socket);
    if (plain && len) {
      x.answer.append(reinterpret_cast<const char*>(plain), len);
      x.pieces++;
    }
  }
  close(fd);
  x.status = handler.GetStatus();
  x.error = socket.error;
  return x;
}

std::string body_of(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// The test authority and servers' certificates, and the handler's trusted
// locations pointed at the authority for the test's time.
class HTTPSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetTrustedCALocations();
    ca_ = make_cert("Test Authority", keys(0).priv->GetKey(), nullptr, nullptr, true, "");
    char dir[] = "/tmp/qv_https_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    dir_ = dir;
    FILE* f = fopen((dir_ + "/ca.pem").c_str(), "w");
    PEM_write_X509(f, ca_.get());
    fclose(f);
    TrustTestAuthority();
  }
  void TearDown() override {
    SetTrustedCALocations(saved_);
    HTTPSEncryptHandler::ResetSharedContext();
    unlink((dir_ + "/ca.pem").c_str());
    rmdir(dir_.c_str());
  }
  void TrustTestAuthority() {
    SetTrustedCALocations({{dir_ + "/missing.crt", false}, {dir_ + "/ca.pem", false}});
    HTTPSEncryptHandler::ResetSharedContext();
  }
  X509Ptr ServerCert(const char* san) {
    return make_cert("server", keys(1).priv->GetKey(), ca_.get(), keys(0).priv->GetKey(), false,
                     san);
  }

  X509Ptr ca_;
  std::string dir_;
  std::vector<TrustedCALocation> saved_;
};

}  // namespace

TEST_F(HTTPSTest, VerifiesTheServerAndItsName) {
  X509Ptr good = ServerCert("DNS:localhost");
  X509Ptr other = ServerCert("DNS:other.example");
  X509Ptr self = make_cert("localhost", keys(1).priv->GetKey(), nullptr, nullptr, false,
                           "DNS:localhost");
  struct Case {
    const char* what;
    X509* cert;
    bool trusted_locations;
    bool skip;
    int status;
  } cases[] = {
      {"a certificate of the trusted authority for the host", good.get(), true, false, 0},
      {"a certificate for another name", other.get(), true, false, kEncryptNoCertificate},
      {"a self-signed certificate", self.get(), true, false, kEncryptNoCertificate},
      {"a self-signed certificate when the request skips verification", self.get(), true, true,
       0},
      {"no trusted location found", good.get(), false, false, kEncryptTlsFailure},
      {"no trusted location, verification skipped", self.get(), false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.trusted_locations) {
      TrustTestAuthority();
    } else {
      SetTrustedCALocations({});
      HTTPSEncryptHandler::ResetSharedContext();
    }
    TestServer server(c.cert, keys(1).priv->GetKey());
    server.body = "the body";
    server.Start();
    auto handler = HTTPSEncryptHandler::Create("localhost", c.skip);
    Exchange x = run(*handler, server.port);
    server.Wait();
    EXPECT_EQ(x.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(body_of(x.answer), "the body");
      EXPECT_EQ(server.sni, c.skip ? server.sni : "localhost");
    } else {
      EXPECT_TRUE(x.answer.empty());
    }
  }
}

TEST_F(HTTPSTest, MissingTrustedLocationIsLoggedOnce) {
  SetTrustedCALocations({{dir_ + "/missing.crt", false}});
  HTTPSEncryptHandler::ResetSharedContext();
  new_main_log_lines();
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(HTTPSEncryptHandler::Create("localhost", false)->GetStatus(), kEncryptTlsFailure);
  std::string lines = new_main_log_lines();
  size_t first = lines.find("OpenSSL: can't find suitable trusted CA location");
  ASSERT_NE(first, std::string::npos) << lines;
  EXPECT_EQ(lines.find("OpenSSL: can't find suitable trusted CA location", first + 1),
            std::string::npos);
}

TEST_F(HTTPSTest, LargeAnswerArrivesWholeOverSeveralReads) {
  X509Ptr cert = ServerCert("DNS:localhost");
  TestServer server(cert.get(), keys(1).priv->GetKey());
  server.body = random_text(2 << 20, 5);
  server.Start();
  auto handler = HTTPSEncryptHandler::Create("localhost", false);
  Exchange x = run(*handler, server.port);
  server.Wait();
  EXPECT_EQ(x.status, 0);
  EXPECT_TRUE(body_of(x.answer) == server.body);
  EXPECT_GT(x.pieces, 1);
}

// Bytes that are no TLS are never handed on as the server's answer.
TEST_F(HTTPSTest, GarbageInsteadOfAHandshakeDeliversNothing) {
  X509Ptr cert = ServerCert("DNS:localhost");
  TestServer server(cert.get(), keys(1).priv->GetKey());
  server.garbage = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  server.Start();
  auto handler = HTTPSEncryptHandler::Create("localhost", true);
  Exchange x = run(*handler, server.port);
  server.Wait();
  EXPECT_EQ(x.status, kEncryptTlsFailure);
  EXPECT_TRUE(x.answer.empty());
}

// A process whose OpenSSL can make no context at all: the HTTPS handler
// (and a TLS client) are made failed; they hand nothing on as the server's
// answer, send nothing, and end the connection with error 53. Runs in a
// child process started with that configuration.
TEST(HTTPSHandler, FailedConstructionDeliversNothing) {
  if (!in_child()) {
    passes_in_child("HTTPSHandler.FailedConstructionDeliversNothing",
                    "openssl_conf = init\n[init]\nalg_section = algs\n"
                    "[algs]\ndefault_properties = fips=yes\n");
    return;
  }
  for (bool skip : {false, true}) {
    auto handler = HTTPSEncryptHandler::Create("localhost", skip);
    EXPECT_EQ(handler->GetStatus(), kEncryptTlsFailure);
    End socket;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
    size_t n = answer.size();
    EXPECT_EQ(handler->Decrypt(reinterpret_cast<const uint8_t*>(answer.data()), &n, &socket),
              nullptr);
    EXPECT_EQ(n, 0u);
    handler->Encrypt(reinterpret_cast<const uint8_t*>("GET /"), 5, &socket, false);
    EXPECT_FALSE(handler->Handshake(&socket));
    EXPECT_TRUE(socket.out.empty());
    EXPECT_EQ(socket.error, 53);
  }
  TLSEncryptHandler client(kRoleConnecting, false);
  EXPECT_EQ(client.GetStatus(), kEncryptTlsFailure);
}
