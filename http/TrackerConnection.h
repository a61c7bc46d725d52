// The web interface's connection: "/" and "/gui" lead to "/gui/", files
// below "/gui/" come from the interface store, "/gui/token.html" gives the
// session's token and "/gui/?..." carries an action to the core, each
// request authenticated first (credentials, or a "sessionid" naming a live
// session of the same address). Without credentials a browser is asked for
// them. While pairing is allowed (WebPortSwitches.h) "/gui/pingimg" answers
// a page on this machine with a picture.
#pragma once

#include "foundation/templates.h"
#include "http/HttpSessionConnection.h"

class WebUISession;

class TrackerConnection : public HttpSessionConnection {
 public:
  explicit TrackerConnection(const SockAddr& peer) : HttpSessionConnection(peer) {}

  // Whether a request of this kind from this address is trusted: a live
  // session's, or the further level's from the local network.
  static bool trusted(int32_t kind, const SockAddr& peer);

 protected:
  void handle_request() override;

 private:
  // The path below "/gui/" (its query cut off).
  void serve(const qstring& rest);
  // "?...": a token (or a "sessionid" request), then the action message.
  void serve_action(WebUISession* session);
  void serve_file(const qstring& path);
  void send_unauthorized();
  void send_empty_ok();
};
