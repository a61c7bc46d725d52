// The session side of web-port connections (see HttpSessionConnection.h).
#include "http/HttpSessionConnection.h"

#include "foundation/strfmt.h"
#include "http/WebUISession.h"
#include "http/webcache.h"
#include "net/network.h"

HttpSessionConnection::~HttpSessionConnection() {
  NetworkLock lock;
  release_session();
}

void HttpSessionConnection::on_detach(int32_t) { release_session(); }

bool HttpSessionConnection::on_data() {
  // The socket layer lets a held socket whose client has gone wait for its
  // holders; a parked request is held by its session only, so it leaves the
  // session now and the connection can end.
  if (held_ && state() == kTcpRemoteClosed) release_session();
  return HttpConnection::on_data();
}

WebUISession* HttpSessionConnection::find_session(bool create) {
  qv_assert(network_lock_held());
  int32_t kind = access_kind();
  int mode = (kind == kHttpAccessNone || kind == kHttpAccessSession) && get_param("sessionid") ? 1 : 0;
  WebUIGuid guid;
  if (!request().session_guid.empty()) guid.parse(request().session_guid.c_str());
  WebUISession* session = WebCache::FindSession(&guid, create, &peer(), mode);
  if (!session) return nullptr;
  found_ = session->guid;
  if (create && (session->flags & WebUISession::kNew) && !cookie_set_) {
    session->flags &= static_cast<uint8_t>(~WebUISession::kNew);
    cookie_set_ = true;
    // Scripts never read it, and a page of another site never sends it.
    add_response_header(
        string_fmt("Set-Cookie: GUID=%s; path=/; HttpOnly; SameSite=Strict\r\n", session->guid.c_str()).c_str());
  }
  if (request().stay_signed_in) session->flags |= WebUISession::kStaySignedIn;
  session->peer = peer();
  session->sock = get_local_addr();
  session->texts[0] = request().user_agent;
  return session;
}

WebUIGuid HttpSessionConnection::acting_session() const {
  WebUIGuid named;
  const char* id = get_param("sessionid");
  if (access_kind() == kHttpAccessSession && id && named.parse(id)) return named;
  return found_;
}

int HttpSessionConnection::hold_for_events() {
  qv_assert(network_lock_held());
  WebUISession* session = find_session(true);
  if (!session) return WebUISession::kNotInitialized;
  int code = session->AddWaitingRequest(this);
  if (code == 0) held_ = true;
  return code;
}

void HttpSessionConnection::release_session() {
  qv_assert(network_lock_held());
  if (!held_) return;
  WebCache::ReleaseRequest(this);
  held_ = false;
}
