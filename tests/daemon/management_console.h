// A management console server for tests, on 127.0.0.1: TLS with a fresh
// self-signed certificate, length-framed bencoded messages both ways. It
// records every message a client sends (with the connection it came on)
// and sends what the test gives it on the newest connection. One thread of
// its own runs every socket; it stops with the object.
//
//   ManagementConsole console;
//   write_file(conf, daemon_config(storage, "d1", console.ConfigMember("boot")));
//   int i = console.WaitFor("id");             // index into Messages()
//   console.Send(console.AuthOk("token-1"));
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bencoding.h"

class ManagementConsole {
 public:
  struct Message {
    int connection = 0;  // 1 for the first accepted connection, and so on
    std::string m;       // the message's "m"
    BencEntity body;
  };

  ManagementConsole() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    if (!ctx_ || !key || !cert) return;
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(time(nullptr)));
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("console"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(cert, EVP_sha256(), md, &n);
    static const char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < n; i++) {
      fingerprint_ += kHex[md[i] >> 4];
      fingerprint_ += kHex[md[i] & 15];
    }
    // The client speaks TLS 1.2 with AES128-SHA.
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx_, "AES128-SHA:@SECLEVEL=0");
    SSL_CTX_set_mode(ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    bool keyed = SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!keyed) return;

    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 8) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    fcntl(listen_fd_, F_SETFL, fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
  }

  ~ManagementConsole() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (Conn& c : conns_) Drop(c);
    if (listen_fd_ >= 0) close(listen_fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  ManagementConsole(const ManagementConsole&) = delete;
  ManagementConsole& operator=(const ManagementConsole&) = delete;

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The SHA-256 fingerprint of the certificate, lower-case hexadecimal.
  const std::string& Fingerprint() const { return fingerprint_; }

  // The "management_server" member (with its leading comma) for the extra
  // members of daemon_config. `fingerprint`: this console's unless given;
  // "-" leaves the key out. `extra`: more members of the section.
  std::string ConfigMember(const std::string& bootstrap_token, const std::string& fingerprint = "",
                           const std::string& extra = "") const {
    std::string f = fingerprint.empty() ? fingerprint_ : fingerprint;
    std::string out =
        ", \"management_server\": {\"host\": \"" + Host() + "\", \"bootstrap_token\": \"" + bootstrap_token + "\"";
    if (f != "-") out += ", \"cert_authority_fingerprint\": \"" + f + "\"";
    return out + extra + "}";
  }

  // Copies of every message received so far, in order.
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // The index of the first message "m" at or after `from` (any "m" when
  // empty), waiting up to `seconds`; -1 when none came.
  int WaitFor(const std::string& m, size_t from = 0, int seconds = 30) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = from; i < messages_.size(); i++)
          if (m.empty() || messages_[i].m == m) return static_cast<int>(i);
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  size_t MessageCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }

  // Queues a message for the newest established connection; false when
  // there is none or it cannot be bencoded.
  bool Send(const BencEntity& message) {
    size_t n = 0;
    char* body = message.serialize(&n);
    if (!body) return false;
    std::string frame;
    frame += static_cast<char>(n >> 24);
    frame += static_cast<char>(n >> 16);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n);
    frame.append(body, n);
    free(body);
    return SendRaw(frame);
  }
  // Bytes as they are (a frame of the test's own making).
  bool SendRaw(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (established_ == 0) return false;
    outbox_.push_back({established_, bytes});
    return true;
  }
  // "auth" with success and a client token, or with an error code.
  static BencEntity AuthOk(const std::string& token) {
    BencEntity m;
    m.init_dict();
    m.set_string("m", "auth");
    m.set_int("error", 0);
    m.set_string("client_token", token.data(), static_cast<int64_t>(token.size()));
    return m;
  }
  static BencEntity AuthError(int code, const std::string& text) {
    BencEntity m;
    m.init_dict();
    m.set_string("m", "auth");
    m.set_int("error", code);
    m.set_string("message", text.data(), static_cast<int64_t>(text.size()));
    return m;
  }

  // Connections whose handshake completed, and those that failed it.
  int Established() {
    std::lock_guard<std::mutex> lock(mutex_);
    return established_;
  }
  int HandshakeFailures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }
  // Closes the newest connection.
  void DropNewest() {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_ = established_;
  }

 private:
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    int index = 0;  // 0 until the handshake completed
    std::string in;
    std::string out;
  };
  struct Outgoing {
    int connection;
    std::string bytes;
  };

  void Drop(Conn& c) {
    if (c.ssl) SSL_free(c.ssl);
    if (c.fd >= 0) close(c.fd);
    c.ssl = nullptr;
    c.fd = -1;
  }

  void Run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (Conn& c : conns_) fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      poll(fds.data(), fds.size(), 10);
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd >= 0) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        Conn c;
        c.fd = fd;
        c.ssl = SSL_new(ctx_);
        SSL_set_fd(c.ssl, fd);
        SSL_set_accept_state(c.ssl);
        conns_.push_back(std::move(c));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Outgoing& o : outbox_)
          for (Conn& c : conns_)
            if (c.index == o.connection) c.out += o.bytes;
        outbox_.clear();
        if (drop_) {
          for (Conn& c : conns_)
            if (c.index == drop_) Drop(c);
          drop_ = 0;
        }
      }
      for (Conn& c : conns_) Serve(c);
      std::erase_if(conns_, [](const Conn& c) { return c.fd < 0; });
    }
  }

  void Serve(Conn& c) {
    if (c.fd < 0) return;
    if (c.index == 0) {
      int r = SSL_do_handshake(c.ssl);
      if (r != 1) {
        int e = SSL_get_error(c.ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          std::lock_guard<std::mutex> lock(mutex_);
          failures_++;
          Drop(c);
        }
        ERR_clear_error();
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      c.index = ++established_;
    }
    while (!c.out.empty()) {
      int w = SSL_write(c.ssl, c.out.data(), static_cast<int>(c.out.size()));
      if (w <= 0) break;
      c.out.erase(0, static_cast<size_t>(w));
    }
    char buf[16384];
    for (;;) {
      int r = SSL_read(c.ssl, buf, sizeof buf);
      if (r > 0) {
        c.in.append(buf, static_cast<size_t>(r));
        continue;
      }
      int e = SSL_get_error(c.ssl, r);
      ERR_clear_error();
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        TakeFrames(c);
        Drop(c);
        return;
      }
      break;
    }
    TakeFrames(c);
  }

  void TakeFrames(Conn& c) {
    while (c.in.size() >= 4) {
      const auto* p = reinterpret_cast<const uint8_t*>(c.in.data());
      size_t n = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
      if (c.in.size() < 4 + n) return;
      Message m;
      m.connection = c.index;
      const char* begin = c.in.data() + 4;
      if (m.body.parse(begin, begin + n) && m.body.is_dict()) {
        size_t len = 0;
        const char* kind = m.body.get_bytes("m", &len);
        if (kind) m.m.assign(kind, len);
      }
      c.in.erase(0, 4 + n);
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(std::move(m));
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::string fingerprint_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<Conn> conns_;  // the console's thread only
  std::mutex mutex_;
  std::vector<Message> messages_;
  std::vector<Outgoing> outbox_;
  int established_ = 0;
  int failures_ = 0;
  int drop_ = 0;
};
