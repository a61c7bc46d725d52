// The HTTPS handler as the HTTP client drives it, against a TLS server on
// 127.0.0.1 that the test runs with certificates of a test authority; the
// handler's trusted locations point at that authority.
#include "crypto/HTTPSEncryptHandler.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "crypto/TLSEncryptHandler.h"
#include "crypto/TrustedCAs.h"
#include "tests/common/log_capture.h"
#include "tests/crypto/https_loopback.h"
#include "tests/crypto/tls_support.h"

using namespace tls_test;
using namespace https_test;

namespace {

// The test authority and servers' certificates, and the handler's trusted
// locations pointed at the authority for the test's time.
class HTTPSTest : public ::testing::Test {
 protected:
  // Saves the trusted locations for TearDown to restore, makes a self-signed authority from key 0,
  // writes it as PEM into a fresh directory, and only then points the handler at that file.
  void SetUp() override {
    saved_ = GetTrustedCALocations();
    ca_ = make_cert("Test Authority", keys(0).priv->GetKey(), nullptr, nullptr, true, "");
    char dir[] = "/tmp/qv_https_XXXXXX";
    // mkdtemp fills in the X's of the array in place and returns null on failure, which stops the
    // test before any file is written.
    ASSERT_TRUE(mkdtemp(dir));
    dir_ = dir;
    FILE* f = fopen((dir_ + "/ca.pem").c_str(), "w");
    PEM_write_X509(f, ca_.get());
    fclose(f);
    TrustTestAuthority();
  }
  // Restores the saved locations and resets the shared context, so that later tests do not run on
  // the test authority; the PEM file is removed before its directory, because rmdir only removes
  // an empty directory.
  void TearDown() override {
    SetTrustedCALocations(saved_);
    HTTPSEncryptHandler::ResetSharedContext();
    unlink((dir_ + "/ca.pem").c_str());
    rmdir(dir_.c_str());
  }
  void TrustTestAuthority() {
    // The first location names a file that is never made, so every use of the authority also
    // passes over a missing entry before the one that exists.
    SetTrustedCALocations({{dir_ + "/missing.crt", false}, {dir_ + "/ca.pem", false}});
    // Every change of locations in these tests is followed by this reset before the next handler
    // is created.
    HTTPSEncryptHandler::ResetSharedContext();
  }
  // A leaf for the server, on key 1 and signed by the authority's key 0; san gives the names it is
  // valid for, for example "DNS:localhost".
  X509Ptr ServerCert(const char* san) {
    return make_cert("server", keys(1).priv->GetKey(), ca_.get(), keys(0).priv->GetKey(), false, san);
  }

  X509Ptr ca_;
  std::string dir_;
  std::vector<TrustedCALocation> saved_;
};

}  // namespace

// Each case sets the trust, starts a one-shot server with that certificate and fetches once;
// status 0 must bring the body, and any failure must bring no answer at all.
TEST_F(HTTPSTest, VerifiesTheServerAndItsName) {
  X509Ptr good = ServerCert("DNS:localhost");
  X509Ptr other = ServerCert("DNS:other.example");
  X509Ptr self = make_cert("localhost", keys(1).priv->GetKey(), nullptr, nullptr, false, "DNS:localhost");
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
      {"a self-signed certificate when the request skips verification", self.get(), true, true, 0},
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
    HttpsTestServer server(c.cert, keys(1).priv->GetKey());
    server.body = "the body";
    server.Start();
    auto handler = HTTPSEncryptHandler::Create("localhost", c.skip);
    Exchange x = fetch(*handler, server.port);
    server.Wait();
    EXPECT_EQ(x.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(body_of(x.answer), "the body");
      // When verification is skipped the comparison is with itself, so only verified cases require
      // that the server saw "localhost" as the requested name.
      EXPECT_EQ(server.sni, c.skip ? server.sni : "localhost");
    } else {
      EXPECT_TRUE(x.answer.empty());
    }
  }
}

TEST_F(HTTPSTest, MissingTrustedLocationIsLoggedOnce) {
  SetTrustedCALocations({{dir_ + "/missing.crt", false}});
  HTTPSEncryptHandler::ResetSharedContext();
  // Reading the log here discards earlier lines, so the search below covers only the three
  // creations.
  new_main_log_lines();
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(HTTPSEncryptHandler::Create("localhost", false)->GetStatus(), kEncryptTlsFailure);
  std::string lines = new_main_log_lines();
  size_t first = lines.find("OpenSSL: can't find suitable trusted CA location");
  ASSERT_NE(first, std::string::npos) << lines;
  // A second search, starting one past the first match, must find nothing: three failed handlers
  // log the message once.
  EXPECT_EQ(lines.find("OpenSSL: can't find suitable trusted CA location", first + 1), std::string::npos);
}

TEST_F(HTTPSTest, LargeAnswerArrivesWholeOverSeveralReads) {
  X509Ptr cert = ServerCert("DNS:localhost");
  HttpsTestServer server(cert.get(), keys(1).priv->GetKey());
  // 2 << 20 is 2,097,152 bytes, large enough that the answer is expected to arrive in more than
  // one piece, and the pieces must join into the whole body.
  server.body = random_text(2 << 20, 5);
  server.Start();
  auto handler = HTTPSEncryptHandler::Create("localhost", false);
  Exchange x = fetch(*handler, server.port);
  server.Wait();
  EXPECT_EQ(x.status, 0);
  EXPECT_TRUE(body_of(x.answer) == server.body);
  EXPECT_GT(x.pieces, 1);
}

// Bytes that are no TLS are never handed on as the server's answer.
TEST_F(HTTPSTest, GarbageInsteadOfAHandshakeDeliversNothing) {
  X509Ptr cert = ServerCert("DNS:localhost");
  HttpsTestServer server(cert.get(), keys(1).priv->GetKey());
  server.garbage = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  server.Start();
  // Verification is skipped, so the failure can only come from the non-TLS bytes and not from the
  // certificate.
  auto handler = HTTPSEncryptHandler::Create("localhost", true);
  Exchange x = fetch(*handler, server.port);
  server.Wait();
  EXPECT_EQ(x.status, kEncryptTlsFailure);
  EXPECT_TRUE(x.answer.empty());
}

// A process whose OpenSSL can make no context at all: the HTTPS handler
// (and a TLS client) are made failed; they hand nothing on as the server's
// answer, send nothing, and end the connection with error 53. Runs in a
// child process started with that configuration.
TEST(HTTPSHandler, FailedConstructionDeliversNothing) {
  // The parent reruns this one test in a child process under the given OpenSSL configuration and
  // returns; only the child runs the checks below.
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
    // The failed handler returns null and sets n to 0, so none of the answer's bytes count as
    // consumed or delivered.
    EXPECT_EQ(handler->Decrypt(reinterpret_cast<const uint8_t*>(answer.data()), &n, &socket), nullptr);
    EXPECT_EQ(n, 0u);
    handler->Encrypt(reinterpret_cast<const uint8_t*>("GET /"), 5, &socket, false);
    EXPECT_FALSE(handler->Handshake(&socket));
    EXPECT_TRUE(socket.out.empty());
    // Neither Encrypt nor Handshake wrote anything, and the socket ended with error 53.
    EXPECT_EQ(socket.error, 53);
  }
  TLSEncryptHandler client(kRoleConnecting, false);
  EXPECT_EQ(client.GetStatus(), kEncryptTlsFailure);
}
