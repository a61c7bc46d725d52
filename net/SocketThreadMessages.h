// The thread messages that hold a socket of the network layer until they have
// run or have been dropped: a web-interface or developer API request on its
// HTTP connection. Each hold is released under the network lock and followed
// by a wake-up of the network thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/TcpSocket.h"
#include "runtime/SyncThreadMessage.h"

// A request of the web interface on its HTTP connection (held).
class SyncProcessWebuiActionMessage : public SyncThreadMessage {
 public:
  explicit SyncProcessWebuiActionMessage(TcpSocket* connection);
  void Execute() override;

 private:
  TcpSocketHold hold_;
};

// A request of the developer API on its HTTP connection (held).
class SyncProcessApiActionMessage : public SyncThreadMessage {
 public:
  explicit SyncProcessApiActionMessage(TcpSocket* connection);
  // Dropped unexecuted: the web interface's pending events are still flushed.
  ~SyncProcessApiActionMessage() override;
  void Execute() override;

 private:
  TcpSocketHold hold_;
};

