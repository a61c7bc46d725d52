// A web-interface action ("/gui/?action=..."), carried from the network
// thread to the sync thread, where the action runs on the core and answers
// the waiting connection (WebInterfaceActions.h).
#pragma once

#include "net/TcpSocket.h"
#include "runtime/SyncThreadMessage.h"

class HttpSessionConnection;

class SyncProcessWebuiActionMessage : public SyncThreadMessage {
 public:
  // Holds the connection until the message has run or was dropped.
  explicit SyncProcessWebuiActionMessage(HttpSessionConnection* connection);
  // Runs the action unless the connection closed meanwhile, then flushes
  // the events the action may have queued.
  void Execute() override;

 private:
  TcpSocketHold hold_;
};
