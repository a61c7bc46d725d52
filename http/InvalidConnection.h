// The connection of a request no route serves: it answers "invalid request".
// Standing in for the developer API, it asks for credentials first, so that
// an unauthenticated client learns nothing about the port.
#pragma once

#include "http/HttpConnection.h"

class InvalidConnection : public HttpConnection {
 public:
  InvalidConnection(const SockAddr& peer, bool authenticate_first)
      : HttpConnection(peer), authenticate_first_(authenticate_first) {}

 protected:
  void handle_request() override;

 private:
  bool authenticate_first_;
};
