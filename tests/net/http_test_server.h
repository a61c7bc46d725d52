// A scripted HTTP server on loopback for the HTTP client's tests: it runs on
// a thread of its own, reads each request (head and Content-Length body),
// keeps it, and sends what the script answers for it before closing. It
// stops by itself when the test ends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httpsrv {

// The answer's bytes; kHold keeps the connection open without answering.
using Script = std::function<std::string(const std::string& request, int index)>;
// An answer equal to this sentinel makes Run keep the connection open unanswered; its leading
// control byte keeps it apart from any ordinary reply.
inline const std::string kHold = "\x01hold";

class Server {
 public:
  explicit Server(Script script, bool ipv6 = false) : script_(std::move(script)) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      // The socket takes IPv6 connections only, with no IPv4-mapped addresses.
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    // On a failed bind or listen, port stays 0 and no thread starts, so the destructor joins
    // nothing. Port 0 lets the system choose, and getsockname reads the choice back.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd_, 16) != 0) return;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port =
        ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // The accept loop polls every 50 ms and sees stop_ there; held_ is filled only by that thread,
  // so its sockets are closed after the join.
  ~Server() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : held_) close(fd);
    close(fd_);
  }

  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }
  int connections() const { return connections_.load(); }

  uint16_t port = 0;

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short poll time-out is what lets the loop notice stop_ while no client connects.
      if (poll(&p, 1, 50) != 1) continue;
      int fd = accept(fd_, nullptr, nullptr);
      if (fd < 0) continue;
      connections_++;
      // The 5 s time-outs keep a stalled client from blocking the single server thread for long.
      timeval t{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
      std::string request = ReadRequest(fd);
      int index;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The index counts requests from 0 in arrival order and is passed to the script, one
        // request per connection.
        index = static_cast<int>(requests_.size());
        requests_.push_back(request);
      }
      std::string answer = script_(request, index);
      if (answer == kHold) {
        held_.push_back(fd);
        continue;
      }
      // Sends repeat until the whole answer is out, since send may take part of it; MSG_NOSIGNAL
      // keeps a closed client from raising SIGPIPE.
      for (size_t at = 0; at < answer.size();) {
        ssize_t n = send(fd, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      shutdown(fd, SHUT_WR);
      close(fd);
    }
  }

  // The head is read up to its blank line, then as many body bytes as a Content-Length header
  // found inside the head asks for (the name matched exactly, 16 characters with its space). A
  // short read or EOF returns what was read so far.
  static std::string ReadRequest(int fd) {
    std::string r;
    char b[4096];
    size_t end;
    while ((end = r.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, b, sizeof b, 0);
      if (n <= 0) return r;
      r.append(b, static_cast<size_t>(n));
    }
    size_t length = 0;
    size_t at = r.find("Content-Length: ");
    if (at != std::string::npos && at < end) length = strtoul(r.c_str() + at + 16, nullptr, 10);
    while (r.size() < end + 4 + length) {
      ssize_t n = recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      r.append(b, static_cast<size_t>(n));
    }
    return r;
  }

  Script script_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
};

// "HTTP/1.1 <status>" with the headers and a Content-Length body.
inline std::string answer(const std::string& status, const std::string& headers, const std::string& body) {
  // The Content-Length line follows the given headers, so each of them must already end in CRLF.
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace httpsrv
