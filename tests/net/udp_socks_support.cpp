// The tests' SOCKS5 proxy (see udp_socks_support.h).
#include "udp_socks_support.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "net/Socks5UdpHeader.h"
#include "net_support.h"

namespace nettest {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(port);
  return in;
}

bool read_all(int fd, uint8_t* b, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = read(fd, b + got, n - got);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

// Both sockets are bound before the thread starts, so `port` and `relay_port` already hold their
// values when the constructor returns, and a client can connect at once.
SocksProxy::SocksProxy() {
  listen_fd_ = loopback_socket(SOCK_STREAM, &port);
  listen(listen_fd_, 4);
  relay_fd_ = loopback_socket(SOCK_DGRAM, &relay_port);
  thread_ = std::thread([this] { run(); });
}

// `run` checks `stop_` after each poll, which waits at most 20 ms, so the join waits for about one
// poll plus any handler still running.
SocksProxy::~SocksProxy() {
  stop_ = true;
  thread_.join();
  for (int fd : {listen_fd_, relay_fd_, control_fd_})
    if (fd >= 0) close(fd);
}

void SocksProxy::send_raw(const std::vector<uint8_t>& bytes) {
  sockaddr_in to = loopback(client_port_.load());
  sendto(relay_fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void SocksProxy::run() {
  while (!stop_) {
    pollfd p[3] = {{listen_fd_, POLLIN, 0}, {relay_fd_, POLLIN, 0}, {control_fd_, POLLIN, 0}};
    // With no control connection, only the listener and the relay are polled.
    poll(p, control_fd_ >= 0 ? 3 : 2, 20);
    // The close request is carried out on this thread, which is the only one that touches
    // `control_fd_`. Zeroing `client_port_` lets the next association's first datagram name a new
    // client.
    if (close_requested_.exchange(false) && control_fd_ >= 0) {
      close(control_fd_);
      control_fd_ = -1;
      client_port_ = 0;
    }
    if (p[0].revents & POLLIN) accept_control();
    if (p[1].revents & POLLIN) relay();
    // POLLHUP is included so that a closed control connection is noticed. A read of zero or an
    // error ends the association; any bytes that arrive are discarded.
    if (control_fd_ >= 0 && (p[2].revents & (POLLIN | POLLHUP))) {
      char b[64];
      if (read(control_fd_, b, sizeof b) <= 0) {
        close(control_fd_);
        control_fd_ = -1;
        client_port_ = 0;
      }
    }
  }
}

void SocksProxy::accept_control() {
  int fd = accept(listen_fd_, nullptr, nullptr);
  if (fd < 0) return;
  uint8_t greeting[3], request[10];
  const uint8_t choice[2] = {5, 0};
  // Only these exact shapes are accepted: a 3-byte greeting starting with version 5, then the
  // reply "version 5, no authentication", then a 10-byte request (the size of one carrying an IPv4
  // address) whose command byte is 3. Anything else closes the connection.
  if (!read_all(fd, greeting, 3) || greeting[0] != 5 || write(fd, choice, 2) != 2 || !read_all(fd, request, 10) ||
      request[1] != 3) {
    close(fd);
    return;
  }
  // Counted before the reply goes: the client may use the association (and
  // a test read the count) as soon as the reply arrives.
  associations++;
  // The relay's address as 0.0.0.0: "the proxy's own address".
  uint8_t reply[10] = {5, 0, 0, 1, 0, 0, 0, 0, static_cast<uint8_t>(relay_port >> 8), static_cast<uint8_t>(relay_port)};
  if (write(fd, reply, sizeof reply) != sizeof reply) {
    associations--;
    close(fd);
    return;
  }
  // A new association replaces the old one, and the old control connection is closed.
  if (control_fd_ >= 0) close(control_fd_);
  control_fd_ = fd;
}

void SocksProxy::relay() {
  uint8_t b[9000];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(relay_fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
  // Datagrams that arrive while no association exists are still read, so the relay socket does not
  // stay readable, and are then dropped.
  if (n <= 0 || control_fd_ < 0) return;
  Socks5UdpHeader h;
  if (client_port_ == 0 || ntohs(from.sin_port) == client_port_) {
    // From the client (its first datagram names its port).
    if (!socks5_udp_read_header(b, static_cast<size_t>(n), &h) || h.address_type != 1) return;
    client_port_ = ntohs(from.sin_port);
    sockaddr_in to = loopback(h.address.port);
    sendto(relay_fd_, b + h.length, static_cast<size_t>(n) - h.length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    from_client++;
  } else {
    uint8_t out[9100];
    // `out` is 100 bytes larger than `b`, leaving room for the header placed in front of the
    // unchanged datagram.
    size_t k =
        socks5_udp_write_header(out, SockAddr::from_ip4(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)), nullptr);
    memcpy(out + k, b, static_cast<size_t>(n));
    sockaddr_in to = loopback(client_port_);
    sendto(relay_fd_, out, k + static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Counts both directions; `from_client` counts only the client's datagrams.
  relayed++;
}

}  // namespace nettest
