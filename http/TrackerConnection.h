// The web interface's connection: "/" and "/gui" lead to "/gui/", files
// below "/gui/" come from the interface store, each request authenticated
// first. Without credentials a browser is asked for them.
#pragma once

#include "foundation/templates.h"
#include "http/HttpConnection.h"

class TrackerConnection : public HttpConnection {
 public:
  explicit TrackerConnection(const SockAddr& peer) : HttpConnection(peer) {}

 protected:
  void handle_request() override;

 private:
  // The path below "/gui/" (its query cut off).
  void serve(const qstring& rest);
  void serve_file(const qstring& path);
  void send_unauthorized();
  void send_empty_ok();
};
