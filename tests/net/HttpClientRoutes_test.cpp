// The HTTP client's other ways to a server: through an HTTP proxy and a
// SOCKS5 proxy on loopback, and over TLS to a server whose certificate a
// test authority signed (checked, never skipped).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string>

#include "crypto/HTTPSEncryptHandler.h"
#include "crypto/TrustedCAs.h"
#include "net/NetworkConfig.h"
#include "tests/crypto/https_loopback.h"
#include "tests/net/http_client_support.h"

using namespace httpsrv;
using nettest::ConfigScope;

namespace {

// One raw connection on loopback, handled by the script on a thread of its
// own (blocking reads give up after 5 s).
class RawServer {
 public:
  // Binds a loopback socket, with loopback_socket filling in port, and accepts one connection on a
  // thread of its own. The script is given the connected descriptor, which is closed after the
  // script returns.
  explicit RawServer(std::function<void(int fd)> script) : script_(std::move(script)) {
    fd_ = nettest::loopback_socket(SOCK_STREAM, &port);
    listen(fd_, 1);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      // If no client comes within 5 s, the thread ends without running the script, so the join in
      // the destructor cannot hang.
      if (poll(&p, 1, 5000) != 1) return;
      int c = accept(fd_, nullptr, nullptr);
      timeval t{5, 0};
      // A receive timeout, so that a blocking read in the script fails instead of waiting forever.
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
      script_(c);
      close(c);
    });
  }
  // Joins first, so the script is done before the listening socket is closed.
  ~RawServer() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint16_t port = 0;

 private:
  std::function<void(int)> script_;
  int fd_;
  std::thread thread_;
};

// Reads until it has n bytes, or until the peer closes or a read fails or times out. In those last
// cases the result is shorter than n.
std::string read_n(int fd, size_t n) {
  std::string s(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, s.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  s.resize(got);
  return s;
}

// Reads one byte at a time, so nothing past the blank line that ends the head is taken. If the
// connection ends first, it returns whatever it has.
std::string read_head(int fd) {
  std::string s;
  while (s.find("\r\n\r\n") == std::string::npos) {
    std::string c = read_n(fd, 1);
    if (c.empty()) break;
    s += c;
  }
  return s;
}

}  // namespace

TEST(HttpClientRoutes, AnHttpProxyGetsTheAbsoluteTargetAndItsCredentials) {
  // Answers every request the same way; the test then looks at the one request that reached it.
  Server proxy([](const std::string&, int) { return answer("200 OK", "", "via proxy"); });
  ConfigScope config([&](NetworkConfig& c) {
    c.proxy_type = kProxyHttp;
    c.proxy_host = "127.0.0.1";
    c.proxy_port = proxy.port;
    c.proxy_auth = true;
    c.proxy_username = "pu";
    c.proxy_password = "pp";
  });
  // The name is the proxy's to resolve: it never reaches the resolver.
  Outcome o = fetch("http://far.example.test:8080/path?x=1");
  EXPECT_EQ(o.body, "via proxy");
  ASSERT_EQ(proxy.count(), 1u);
  const std::string req = proxy.requests()[0];
  // The request line sent to an HTTP proxy carries the whole URL, not just the path.
  EXPECT_EQ(req.substr(0, req.find("\r\n")), "GET http://far.example.test:8080/path?x=1 HTTP/1.1");
  EXPECT_TRUE(has_header(req, "Host: far.example.test:8080"));
  EXPECT_TRUE(has_header(req, "Proxy-Authorization: Basic cHU6cHA="));  // "pu:pp"
}

TEST(HttpClientRoutes, ASocks5ProxyCarriesTheRequestToANameItResolves) {
  std::string greeting, connect, request;
  RawServer proxy([&](int fd) {
    // Reads the client's 3-byte greeting and answers it with 2 bytes, then reads the 4-byte head
    // of the connect request.
    greeting = read_n(fd, 3);
    send(fd, "\x05\x00", 2, MSG_NOSIGNAL);
    connect = read_n(fd, 4);
    // When the fourth byte is 3, a length byte follows; then come that many name bytes and 2 port
    // bytes.
    if (connect.size() == 4 && connect[3] == 3) {
      std::string len = read_n(fd, 1);
      connect += len + read_n(fd, static_cast<uint8_t>(len[0]) + 2u);
    }
    // A 10-byte reply. From here on, the same connection carries the HTTP exchange as if this were
    // the target.
    send(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10, MSG_NOSIGNAL);
    // The far end: the request comes through the tunnel.
    request = read_head(fd);
    std::string a = answer("200 OK", "", "through socks");
    send(fd, a.data(), a.size(), MSG_NOSIGNAL);
  });
  ConfigScope config([&](NetworkConfig& c) {
    c.proxy_type = kProxySocks5;
    c.proxy_host = "127.0.0.1";
    c.proxy_port = proxy.port;
    c.proxy_resolve = true;
  });
  Outcome o = fetch("http://far.example.test/s");
  EXPECT_EQ(o.body, "through socks");
  EXPECT_EQ(greeting, std::string("\x05\x01\x00", 3));
  // The name's length, 16, comes before the name and the port, 80, in two bytes after it, which
  // makes 5 + 16 + 2 = 23 bytes.
  EXPECT_EQ(connect, std::string("\x05\x01\x00\x03\x10"
                                 "far.example.test"
                                 "\x00\x50",
                                 23));
  // Inside the tunnel, the request line has only the path.
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /s HTTP/1.1");
}

TEST(HttpClientRoutes, NamesThatMustGoThroughAProxyAreNotResolvedHere) {
  ConfigScope config([&](NetworkConfig& c) {
    c.proxy_type = kProxySocks5;
    c.proxy_host = "127.0.0.1";
    c.proxy_port = 9;
    // With no_local_dns set, the client may not resolve the name itself. The test checks only that
    // the fetch fails with the code below and some text.
    c.no_local_dns = true;
  });
  Outcome o = fetch("http://far.example.test/");
  EXPECT_EQ(o.code, 13);
  EXPECT_FALSE(o.error.empty());
}

namespace {

class HttpsRoutes : public ::testing::Test {
 protected:
  // Saves the trusted CA locations, then makes a CA key, a server key and a self-signed authority
  // certificate. The authority goes to a file in a new temporary directory, and that file becomes
  // the only trusted location.
  void SetUp() override {
    saved_ = GetTrustedCALocations();
    ca_key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    server_key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ca_ = https_test::make_cert("Test Authority", ca_key_.get(), nullptr, nullptr, true, "");
    char dir[] = "/tmp/qv_httpsroute_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    dir_ = dir;
    FILE* f = fopen((dir_ + "/ca.pem").c_str(), "w");
    PEM_write_X509(f, ca_.get());
    fclose(f);
    SetTrustedCALocations({{dir_ + "/ca.pem", false}});
    // Resets the shared TLS context, so the next connection starts from the trust list just set.
    HTTPSEncryptHandler::ResetSharedContext();
  }
  void TearDown() override {
    // Puts back the saved locations and resets the context again, so later tests no longer trust
    // the test authority.
    SetTrustedCALocations(saved_);
    HTTPSEncryptHandler::ResetSharedContext();
    unlink((dir_ + "/ca.pem").c_str());
    rmdir(dir_.c_str());
  }
  https_test::X509Ptr Cert(const char* san) {
    // A server certificate for the given subject alternative name, signed by the test authority,
    // always for the same server key.
    return https_test::make_cert("server", server_key_.get(), ca_.get(), ca_key_.get(), false, san);
  }

  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  // Freed through KeyFree, which calls EVP_PKEY_free.
  std::unique_ptr<EVP_PKEY, KeyFree> ca_key_, server_key_;
  https_test::X509Ptr ca_;
  std::string dir_;
  std::vector<TrustedCALocation> saved_;
};

}  // namespace

TEST_F(HttpsRoutes, TheCertificateMustNameTheHostAndHttpsNeverStepsDownToHttp) {
  // A plain HTTP server that only the redirect case points at; the last check shows that it was
  // never reached.
  Server plain([](const std::string&, int) { return answer("200 OK", "", "plain"); });
  const struct {
    const char* name;
    const char* san;
    std::string raw_answer;
    const char* body;
    std::string error;  // empty: none
  } cases[] = {
      {"a certificate for the address", "IP:127.0.0.1", "", "secure", ""},
      {"a certificate for another name", "DNS:other.test", "", nullptr, "The secure connection to the server failed"},
      {"a redirect to plain http", "IP:127.0.0.1",
       answer("302 Found", "Location: " + url_of(plain, "/down") + "\r\n", ""), nullptr,
       "Invalid redirect (" + url_of(plain, "/down") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh certificate and server for each case, so every name is tried on its own.
    https_test::X509Ptr cert = Cert(c.san);
    https_test::HttpsTestServer server(cert.get(), server_key_.get());
    ASSERT_NE(server.port, 0);
    server.body = "secure";
    // Empty except in the redirect case.
    server.raw_answer = c.raw_answer;
    server.Start();
    Outcome o = fetch("https://127.0.0.1:" + std::to_string(server.port) + "/");
    server.Wait();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.has_body, c.body != nullptr);
    if (c.body) {
      EXPECT_EQ(o.body, c.body);
    }
    EXPECT_EQ(o.error, c.error);
  }
  // The redirect from https to plain http was refused before any connection was made.
  EXPECT_EQ(plain.connections(), 0);
}
