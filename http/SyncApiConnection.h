// The developer API's connection: every "/api" request of the web port.
// On the network thread it authenticates the request, checks the client's
// address and, for a request that changes state, the session's token; the
// request then runs on the sync thread (Process), through the route tables
// for version 2 or the method table for version 1, and is answered from
// there. Nothing more is read from the socket until the answer is sent, so
// pipelined requests are answered in order.
#pragma once

#include <cstdint>

#include "foundation/templates.h"
#include "http/HttpSessionConnection.h"

class SyncApiConnection : public HttpSessionConnection {
 public:
  explicit SyncApiConnection(const SockAddr& peer) : HttpSessionConnection(peer) {}

  // The web port's maker of API connections.
  static HttpConnection* Make(const SockAddr& peer);

  // Executes and answers the request (sync thread, core and network locks
  // held).
  void Process();
  // Collects the parameters and runs the router; true when the request was
  // answered or will be. Without a route: 404 "Not found." when asked to,
  // else false and nothing sent.
  bool DispatchV2(bool answer_not_found);
  // Sends an answer with this status and body and ends it. A 204 carries no
  // body, and a HEAD answer only its head.
  void SendAnswer(int status, const char* content_type, const qstring& body);
  // API requests never wait in a web session's list of the interface's
  // events: reported, -1.
  int hold_for_events() override;
  // A parked events request whose client has gone leaves the event queues
  // at once, so the socket is not held until the next delivery.
  bool on_data() override;

 protected:
  void handle_request() override;

 private:
  // Whether the request changes state and so needs the session's token.
  bool needs_token() const;
  // Whether the request carries a token its session accepts.
  bool token_accepted();
  void process_v1();
};
