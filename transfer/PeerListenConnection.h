// The listening socket of the peer port. Every connection it accepts
// becomes a request channel (the handler the sync layer installs at start-
// up makes it), whose first bytes then choose its encryption; while the
// transfer session shuts down, accepted connections are closed at once.
#pragma once

#include "foundation/SockAddr.h"
#include "net/Socket.h"

class PeerListenConnection : public Socket {
 public:
  // Takes over an accepted descriptor and its remote address.
  using IncomingHandler = void (*)(int fd, const SockAddr& remote);
  static void SetIncomingHandler(IncomingHandler handler);

  PeerListenConnection() = default;

  // Listens on the address (address reuse, never port reuse): 0, or the
  // error of the bind. A failed bind keeps the listener it had; a taken
  // port is an error, never a reason to listen elsewhere. Network lock held.
  int bind(const SockAddr& address);
  // The address it listens on (its port as bound); the any address when it
  // does not listen.
  SockAddr bound_address() const;
  int get_port() const { return listening_port(); }

  void on_event(uint32_t events) override;
  uint32_t get_event_mask() override { return kEvRead; }
  // Accepts every waiting connection.
  bool process() override;
};
