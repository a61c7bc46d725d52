// A byte-stream connection of the network layer. So far only the hold count
// is here: code on other threads that posts a message referring to a
// connection takes a hold, so the network thread does not destroy it while
// the message is in flight.
#pragma once

#include <cstdint>

class TcpSocket {
 public:
  TcpSocket() = default;
  virtual ~TcpSocket() = default;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Both with the network lock held. Releasing marks the socket dirty so that
  // the network thread looks at it (a closed socket can then be destroyed).
  void add_hold();
  void release_hold();
  int32_t hold_count() const { return hold_count_; }
  bool is_dirty() const { return dirty_; }

 protected:
  int32_t hold_count_ = 0;
  bool dirty_ = true;
};

// One hold on a socket, owned by whoever refers to the socket from another
// thread. Taking and releasing run under the network lock; every release is
// followed by a wake-up of the network thread.
class TcpSocketHold {
 public:
  TcpSocketHold() = default;
  explicit TcpSocketHold(TcpSocket* socket);
  ~TcpSocketHold() { release(); }
  TcpSocketHold(const TcpSocketHold&) = delete;
  TcpSocketHold& operator=(const TcpSocketHold&) = delete;

  TcpSocket* get() const { return socket_; }
  // Gives the hold back (nothing when none is held).
  void release();
  // The same, for a caller that already holds the network lock.
  void release_locked();

 private:
  TcpSocket* socket_ = nullptr;
};
