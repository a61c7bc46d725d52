// Links for the TLS handler tests: two handlers joined by a loopback socket
// pair that carries their bytes in chunks of random sizes, and a test run
// again in a child process under another OpenSSL configuration. The
// certificates come from test_certificates.h.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/EncryptHandler.h"
#include "foundation/Clock.h"
#include "tests/crypto/test_certificates.h"

namespace tls_test {

// One end of a link: what its handler wrote raw goes out through the socket
// pair; how the connection ended, as the socket layer would end it.
class End : public EncryptSocket {
 public:
  std::unique_ptr<EncryptHandler> handler;
  int fd = -1;
  std::string out;        // written, not yet sent
  std::string received;   // plaintext
  std::string detection;  // accepting side: bytes before a handler exists
  int outcome = DETECT_NEED_MORE;
  size_t raw_writes = 0;
  int error = 0;  // socket error the connection ended with
  bool remote_closed = false;

  bool ended() const { return error != 0 || remote_closed; }
  void write_raw(const uint8_t* bytes, size_t length) override {
    out.append(reinterpret_cast<const char*>(bytes), length);
    raw_writes++;
  }
  void write_raw_buffer(uint8_t* bytes, size_t length) override {
    write_raw(bytes, length);
    delete[] bytes;
  }
  void raise_error(int code, const char*) override {
    if (!error) error = code;
  }
  void mark_dirty() override {}
  SockAddr connection_address() const override { return address; }
  const char* connection_transport() const override { return transport.c_str(); }
  SockAddr address;       // the far end, as the socket layer would name it
  std::string transport;  // the transport's name

  void Write(const std::string& bytes) {
    handler->Encrypt(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), this, false);
  }
};

class Link {
 public:
  End client;  // connecting
  End server;  // accepting: its handler comes from the detector
  size_t max_chunk = 5000;

  Link() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    for (int fd : fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    client.fd = fds[0];
    server.fd = fds[1];
  }
  ~Link() {
    close(client.fd);
    close(server.fd);
  }

  // Moves bytes both ways until both sides are quiet.
  void Pump() {
    for (int idle = 0, rounds = 0; idle < 2 && rounds < 1000000; rounds++) {
      bool moved = Send(client) | Send(server);
      moved |= Receive(server) | Receive(client);
      idle = moved ? 0 : idle + 1;
    }
  }

 private:
  bool Send(End& from) {
    if (from.out.empty()) return false;
    ssize_t n = send(from.fd, from.out.data(), from.out.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    from.out.erase(0, size_t(n));
    return true;
  }

  bool Receive(End& to) {
    std::vector<char> buffer(std::uniform_int_distribution<size_t>(1, max_chunk)(rng_));
    ssize_t n = recv(to.fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    if (!to.ended()) Feed(to, std::string(buffer.data(), size_t(n)));
    return true;
  }

  // As the socket's receive path: detection, then the handler; a status
  // after a fruitless decrypt ends the connection.
  void Feed(End& to, std::string bytes) {
    if (!to.handler) {
      to.detection += bytes;
      to.handler = EncryptHandler::DetectIncoming(reinterpret_cast<const uint8_t*>(to.detection.data()),
                                                  to.detection.size(), &to.outcome);
      if (!to.handler) return;
      bytes.swap(to.detection);
    }
    if (to.handler->GetStatus() != kEncryptOk) return;
    size_t n = bytes.size();
    const uint8_t* plain = to.handler->Decrypt(reinterpret_cast<const uint8_t*>(bytes.data()), &n, &to);
    if (plain && n) {
      to.received.append(reinterpret_cast<const char*>(plain), n);
      return;
    }
    int status = to.handler->GetStatus();
    if (status >= kEncryptCertRefused && status <= kEncryptBadHello)
      to.remote_closed = true;
    else if (status != kEncryptOk)
      to.raise_error(53, "");
  }

  std::mt19937 rng_{2024};
};

// Runs the test `name` of this binary again in a child process whose
// OpenSSL reads `config` as its configuration (the child sees
// QV_TLS_CHILD set); true when it ran and passed. Its output goes to the
// failure message.
inline bool passes_in_child(const std::string& name, const std::string& config) {
  char dir[] = "/tmp/qv_tls_child_XXXXXX";
  if (!mkdtemp(dir)) return false;
  std::string conf = std::string(dir) + "/openssl.cnf", out = std::string(dir) + "/out.txt";
  std::ofstream(conf) << config;
  pid_t pid = fork();
  if (pid == 0) {
    setenv("OPENSSL_CONF", conf.c_str(), 1);
    setenv("QV_TLS_CHILD", "1", 1);
    if (!freopen(out.c_str(), "w", stdout)) _exit(126);
    std::string filter = "--gtest_filter=" + name;
    execl("/proc/self/exe", "test_crypto", filter.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
  std::ifstream in(out);
  std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(conf.c_str());
  unlink(out.c_str());
  rmdir(dir);
  bool passed = waited && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                output.find("[  PASSED  ] 1 test") != std::string::npos;
  EXPECT_TRUE(passed) << output;
  return passed;
}

inline bool in_child() { return getenv("QV_TLS_CHILD") != nullptr; }

inline std::string random_text(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

}  // namespace tls_test
