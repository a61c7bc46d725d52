// The stand-in for the descriptor of a connection that travels inside
// another one: a channel of a tunnel or of a relay connection. The carried
// connection keeps its queues and protocol; the carrier moves its bytes and
// tells it of connect and close (TcpSocket::on_carrier_event). A carried
// connection gets its carrier from its transport's layer (the transport
// table's connect, net/Transports.h). Everything here runs on the network
// thread or under the network lock.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"

class EncryptHandler;
class FolderKey;
class TcpSocket;

class VirtualSocket {
 public:
  explicit VirtualSocket(TcpSocket* carried) : socket_(carried) {}
  virtual ~VirtualSocket() = default;
  VirtualSocket(const VirtualSocket&) = delete;
  VirtualSocket& operator=(const VirtualSocket&) = delete;

  // The carried connection; re-pointed when its live connection moves to
  // another object (TcpSocket::take_over).
  TcpSocket* socket() const { return socket_; }
  void set_socket(TcpSocket* carried) { socket_ = carried; }

  // The carried connection has queued bytes: the carrier pulls them.
  virtual void SendPending() = 0;
  // The carried connection read again after a pause (back-pressure): a
  // carrier that stopped for it goes on.
  virtual void ReceiveResumed() {}
  // The carried connection's protocol consumed received bytes: a carrier
  // with a receive window of its own may announce it grew.
  virtual void Consumed() {}
  // The carried connection's owner authenticated the peer (it showed its
  // key): a carrier that kept the receive buffer of a connection a stranger
  // opened small gives it the full size.
  virtual void PeerAuthenticated() {}
  // The address reported as the carried connection's peer.
  virtual SockAddr GetRemoteAddr() const = 0;
  // The name of the transport beneath ("TCP", ...), "None" once it is gone.
  virtual const char* GetTransportName() const = 0;

  // What the carrying connection authenticated, for connections that have
  // no handshake of their own (a tunnel's channels): its folder key, the
  // remote device's 20-byte id (false when unknown), the user name of its
  // certificate and its encryption handler. Nothing by default.
  virtual std::shared_ptr<FolderKey> GetFolderKey() const;
  virtual bool GetRemotePeerId(uint8_t out[20]) const;
  virtual Vector<uint8_t> GetRemoteUserId() const;
  virtual EncryptHandler* GetEncryptHandler() const { return nullptr; }

 private:
  TcpSocket* socket_;
};
