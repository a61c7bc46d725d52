// The connection every web-port socket starts with, and goes back to after a
// kept-alive answer: it waits for the first bytes of a request, then lets the
// classifier pick the connection that serves it, which takes the socket
// over.
#pragma once

#include "http/HttpConnection.h"

class ReverseHTTPConnection : public HttpConnection {
 public:
  explicit ReverseHTTPConnection(const SockAddr& peer) : HttpConnection(peer) {}

  bool on_data() override;

 protected:
  void handle_request() override {}
};
