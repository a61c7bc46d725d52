// A developer-API request carried from the network thread to the sync
// thread, where it runs on the core and is answered.
#pragma once

#include "net/TcpSocket.h"
#include "runtime/SyncThreadMessage.h"

class SyncApiConnection;

class SyncProcessApiActionMessage : public SyncThreadMessage {
 public:
  // Holds the connection until the message has run or was dropped.
  explicit SyncProcessApiActionMessage(SyncApiConnection* connection);
  // Runs the request under the network lock unless the connection closed
  // meanwhile.
  void Execute() override;

 private:
  TcpSocketHold hold_;
};
