// The web port's listening socket, and its start from the "listen" address
// of the configuration: at start-up and after every change of the network
// settings (the core calls up through a hook start-up installs). The bound
// port is written to "http.port" in the storage folder, so that a port
// picked by the system (":0") can be found.
#pragma once

#include "foundation/SockAddr.h"
#include "net/Socket.h"

class HttpListenConnection : public Socket {
 public:
  // Connections accepted in one pass of the network loop.
  static constexpr int kAcceptsPerPass = 32;

  HttpListenConnection() = default;
  // Listens on the address: 0, or the error of the bind.
  int Listen(const SockAddr& address);

  void on_event(uint32_t events) override;
  uint32_t get_event_mask() override { return kEvRead; }
  // Accepts every waiting connection into a connection that waits for its
  // request, making room where the bounds are reached
  // (HttpConnectionSlots.h).
  bool process() override;
};

// (Re)starts the listener from the configured address (network lock held).
// No listener for an empty, unparsable or any address, nor for an address
// off the loopback while no web credential is stored (logged).
void http_start_listener();
// Closes the listener (network lock held).
void http_stop_listener();
// The address listened on (the bound port), the any address when none.
SockAddr http_listen_address();
// Whether the listener is on a loopback address.
bool http_listener_is_loopback();
