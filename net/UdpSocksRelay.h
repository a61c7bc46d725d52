// The SOCKS5 UDP association of the IPv4 UDP manager: while a SOCKS5 proxy
// is configured, the manager's datagrams go through the proxy's UDP relay.
// A control connection (`UdpSocksClientSocket`) asks the proxy for the
// association and stays open while it lasts; when it fails or closes, the
// association starts again three seconds later. Network thread, network
// lock held; the manager learns the relay's address (or that there is
// none) through `UdpRelayState`.
#pragma once

#include <cstdint>

#include "foundation/SockAddr.h"
#include "net/TcpSocket.h"

class UdpSocksRelay;

// Where the association's state goes (the manager).
class UdpRelayState {
 public:
  virtual ~UdpRelayState() = default;
  // Ready with the relay's address, or not ready.
  virtual void set_relay(bool ready, const SockAddr& relay) = 0;
};

// One control connection to the proxy.
class UdpSocksClientSocket : public TcpSocket {
 public:
  explicit UdpSocksClientSocket(UdpSocksRelay* relay) : relay_(relay) {}
  void detach() { relay_ = nullptr; }
  void on_connect() override;
  bool on_data() override;

 private:
  void fail(const char* why);
  UdpSocksRelay* relay_;
  int step_ = 1;
  bool ready_ = false;
};

class UdpSocksRelay {
 public:
  static constexpr uint32_t kRestartSeconds = 3;

  explicit UdpSocksRelay(UdpRelayState* state);
  ~UdpSocksRelay();
  UdpSocksRelay(const UdpSocksRelay&) = delete;
  UdpSocksRelay& operator=(const UdpSocksRelay&) = delete;

  // Opens a new control connection to the configured proxy.
  void start();
  bool ready() const { return ready_; }
  // From the control connection.
  void on_ready(UdpSocksClientSocket* control, const SockAddr& relay);
  void on_lost(UdpSocksClientSocket* control);

 private:
  static void tick(void* self);
  UdpRelayState* state_;
  UdpSocksClientSocket* control_ = nullptr;
  bool ready_ = false;
  uint32_t wait_ = 0;  // seconds until the next start, while none runs
};
