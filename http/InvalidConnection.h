// The connection of a request no route serves: it answers "invalid request".
#pragma once

#include "http/HttpConnection.h"

class InvalidConnection : public HttpConnection {
 public:
  explicit InvalidConnection(const SockAddr& peer) : HttpConnection(peer) {}

 protected:
  void handle_request() override;
};
