// A web-interface action ("/gui/?action=..."), carried from the network
// thread to the sync thread, where the action runs on the core and answers
// the waiting connection. The actions themselves are installed by the layer
// that implements them; until then every action gets the answer to an
// unknown one.
#pragma once

#include "net/TcpSocket.h"
#include "runtime/SyncThreadMessage.h"

class HttpSessionConnection;

// Runs one action and answers the connection (sync thread, core and network
// locks held).
using HttpActionHandler = void (*)(HttpSessionConnection& connection);
// Null: the unknown-action answer.
void set_http_action_handler(HttpActionHandler handler);
// No "action" parameter: the invalid-request answer; otherwise 400 with
// {"error": "unknown function", "status": 400}.
void http_answer_unknown_action(HttpSessionConnection& connection);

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
