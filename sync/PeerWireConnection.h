// The socket that carries the classic peer wire protocol for one file
// between two devices (what the transfer of a file sees of it is its
// PeerConnection interface). Peer wire connections reach this device only
// as channels that a tunnel's far end opens; such a channel starts as a
// PeerWireConnection and looks at its own first bytes. So far this holds
// the answering side up to that decision: a channel that is not the classic
// handshake moves, with every byte it received, into a new request channel.
#pragma once

#include <cstdint>

#include "foundation/SockAddr.h"
#include "net/TcpSocket.h"

class PeerWireConnection : public TcpSocket {
 public:
  // Protocol steps of the answering side (the socket's protocol step).
  enum Step : uint16_t {
    kStepMessages = 5,     // handshakes done, messages flow
    kStepAccepted = 38,    // accepted, nothing looked at yet
    kStepHandshake = 39,   // the classic handshake is arriving
    kStepAnswering = 40,   // this side answered; the remote's id follows
    kStepFirstBytes = 41,  // waiting for the first bytes
    kStepTorrent = 45,     // the torrent and the peer are being looked up
  };

  // `transport`: 0 relay .. 4 zRT2, fixed for the life of the connection.
  explicit PeerWireConnection(int32_t transport);
  ~PeerWireConnection() override;

  // A channel the far end opened: the remote address, incoming from now on.
  void accept_incoming(const SockAddr& remote);

  bool on_data() override;

  bool incoming() const { return incoming_; }
  bool lan_peer() const { return lan_peer_; }
  int32_t transport() const { return transport_; }
  const SockAddr& remote() const { return remote_; }

  // Incoming connections per transport (statistics).
  static int64_t incoming_count(int32_t transport);

 private:
  // Ends the connection with a reason for the log.
  void close_with(const char* reason);
  bool on_first_bytes();
  bool on_handshake();

  SockAddr remote_;
  int32_t transport_;
  bool incoming_ = false;
  bool lan_peer_ = false;
};
