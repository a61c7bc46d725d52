// A web-port connection that belongs to a browser's web session: it finds
// (or starts) the session of its request, sends the session cookie with the
// next answer, parks an "events" request in the session until events come,
// and leaves the session's waiting list when its socket closes. Network
// lock held throughout.
#pragma once

#include "http/HttpConnection.h"
#include "http/WebUIGuid.h"

class WebUISession;

class HttpSessionConnection : public HttpConnection {
 public:
  explicit HttpSessionConnection(const SockAddr& peer) : HttpConnection(peer) {}
  ~HttpSessionConnection() override;

  // The session named by the request's cookie (mode 1, the client address
  // must match too, for a "sessionid" request of kind 0 or 6). With
  // `create`, a request without one starts a session, and a session whose
  // cookie was never sent sends it with this answer. Null when none.
  WebUISession* find_session(bool create);
  // Parks this request in its session until events come: 0, or the
  // session's refusal code.
  virtual int hold_for_events();
  // Takes the request out of every waiting list it is in.
  virtual void release_session();

  bool on_data() override;

  // The session this request acts for: the one its "sessionid" named when
  // that is how it was let in, else the one find_session found (empty when
  // none).
  WebUIGuid acting_session() const;

  bool held() const { return held_; }
  void set_held(bool held) { held_ = held; }

 protected:
  void on_detach(int32_t error) override;

 private:
  bool held_ = false;
  bool cookie_set_ = false;
  WebUIGuid found_;
};
