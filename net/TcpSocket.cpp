// Socket holds: counted under the network lock.
#include "net/TcpSocket.h"

#include "foundation/templates.h"
#include "net/network.h"

void TcpSocket::add_hold() {
  qv_assert(network_lock_held());
  hold_count_++;
}

void TcpSocket::release_hold() {
  qv_assert(network_lock_held());
  if (hold_count_ <= 0) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  hold_count_--;
  dirty_ = true;
}

TcpSocketHold::TcpSocketHold(TcpSocket* socket) : socket_(socket) {
  if (!socket_) return;
  NetworkLock lock;
  socket_->add_hold();
}

void TcpSocketHold::release() {
  if (!socket_) return;
  {
    NetworkLock lock;
    socket_->release_hold();
  }
  socket_ = nullptr;
  network_wake();
}

void TcpSocketHold::release_locked() {
  if (!socket_) return;
  qv_assert(network_lock_held());
  socket_->release_hold();
  socket_ = nullptr;
  network_wake();
}
