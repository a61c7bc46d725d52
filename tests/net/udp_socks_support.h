// The network tests' SOCKS5 proxy on loopback: it grants UDP associations
// (no authentication) and relays datagrams with their headers, on a thread
// of its own, so that a UDP manager of the test or a test node can sit
// behind it.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace nettest {

// Datagrams from its client lose their header and go to 127.0.0.1 on the
// port the header names; any other datagram goes to the client with a
// header naming its source. The client is whoever sent the first datagram
// of the association. Its control connection can be closed on request.
class SocksProxy {
 public:
  SocksProxy();
  ~SocksProxy();
  SocksProxy(const SocksProxy&) = delete;
  SocksProxy& operator=(const SocksProxy&) = delete;

  void close_control() { close_requested_ = true; }
  // Sends raw bytes from the relay's port to the client's UDP port.
  void send_raw(const std::vector<uint8_t>& bytes);

  uint16_t port = 0, relay_port = 0;  // the control listener, the relay
  std::atomic<int> associations{0};
  std::atomic<int> relayed{0};      // datagrams passed on either way
  std::atomic<int> from_client{0};  // of those, the client's

 private:
  void run();
  void accept_control();
  void relay();

  int listen_fd_ = -1, relay_fd_ = -1, control_fd_ = -1;
  std::atomic<uint16_t> client_port_{0};
  std::atomic<bool> stop_{false}, close_requested_{false};
  std::thread thread_;
};

}  // namespace nettest
