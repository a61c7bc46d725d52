// The listening socket of the peer port. Every connection it accepts goes
// to the TCP transport's accept (registered in the transport table at
// start-up: it becomes a request channel, whose first bytes then choose its
// encryption); while the transfer session shuts down, or while nothing is
// registered, accepted connections are closed at once.
#pragma once

#include "foundation/SockAddr.h"
#include "net/Socket.h"

class PeerListenConnection : public Socket {
 public:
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
