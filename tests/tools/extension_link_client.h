// A stand-in for the file-manager plugin on the link's socket: connects,
// sends messages (a 4-byte big-endian length and a bencoded {"name",
// "payload"}) and reads the program's messages with a time limit.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/bencoding.h"

class ExtensionLinkClient {
 public:
  ~ExtensionLinkClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connect(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Sends bytes as they are.
  bool SendBytes(const std::string& bytes) { return WriteAll(bytes); }
  // Sends raw message bytes with their length.
  bool SendRaw(const std::string& message) {
    const uint32_t n = static_cast<uint32_t>(message.size());
    const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)};
    return WriteAll(std::string(header, 4) + message);
  }
  // A message with a list of texts as its payload (none: no payload).
  static std::string Message(const std::string& name, const std::vector<std::string>* paths = nullptr) {
    BencEntity m;
    m.init_dict();
    m.set_string("name", name.c_str());
    if (paths) {
      BencEntity* list = m.set_list("payload");
      for (const std::string& p : *paths) list->list_append_string(p.c_str(), static_cast<int64_t>(p.size()));
    }
    size_t n = 0;
    char* b = m.serialize(&n);
    std::string bytes(b, n);
    free(b);
    return bytes;
  }
  bool Send(const std::string& name, const std::vector<std::string>* paths = nullptr) {
    return SendRaw(Message(name, paths));
  }
  // The next message's name and payload; false after `wait_ms` without one
  // or at the end of the stream.
  bool Receive(std::string* name, BencEntity* payload, int wait_ms = 10000) {
    for (;;) {
      if (in_.size() >= 4) {
        const uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(in_[0])) << 24 |
                           static_cast<uint32_t>(static_cast<uint8_t>(in_[1])) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(in_[2])) << 8 |
                           static_cast<uint32_t>(static_cast<uint8_t>(in_[3]));
        if (in_.size() >= 4 + static_cast<size_t>(n)) {
          BencEntity m;
          const char* begin = in_.data() + 4;
          bool ok = m.parse(begin, begin + n) == begin + n && m.is_dict();
          in_.erase(0, 4 + static_cast<size_t>(n));
          if (!ok) return false;
          *name = m.get_string("name").c_str();
          payload->free();
          if (BencEntity* p = m.find("payload")) payload->copy_from(*p);
          return true;
        }
      }
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, wait_ms) <= 0) return false;
      char buffer[4096];
      ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      in_.append(buffer, static_cast<size_t>(got));
    }
  }
  // True when the program ended the connection (within `wait_ms`).
  bool Closed(int wait_ms = 10000) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return false;
    char b;
    return recv(fd_, &b, 1, MSG_PEEK) <= 0;
  }

 private:
  bool WriteAll(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  int fd_ = -1;
  std::string in_;
};
