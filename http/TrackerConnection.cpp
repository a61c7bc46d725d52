// Routing of the web interface's requests (see TrackerConnection.h).
#include "http/TrackerConnection.h"

#include <cerrno>
#include <cstring>

#include "foundation/MimeTypes.h"
#include "foundation/paths.h"
#include "foundation/strutil.h"
#include "http/HtmlUIStorage.h"
#include "http/HttpAuth.h"
#include "http/HttpHostCheck.h"
#include "http/WebPortSwitches.h"
#include "http/WebUISession.h"
#include "http/WebuiActionMessage.h"
#include "http/webcache.h"
#include "net/AddressList.h"
#include "runtime/SettingsRecords.h"
#include "runtime/SyncMessageThread.h"

namespace {

const char kTokenPrefix[] = "<html><div id='token' style='display:none;'>";
const char kTokenSuffix[] = "</div></html>";

// The picture a pairing page loads to learn that this program runs on its
// machine: one white pixel, a monochrome BMP of 66 bytes.
const uint8_t kPingImage[] = {0x42, 0x4d, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3e, 0x00, 0x00, 0x00,
                              0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
                              0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0xff, 0xff, 0xff, 0x00, 0x80, 0x00, 0x00, 0x00};
static_assert(sizeof kPingImage == 66);

// Administrator without credentials where that is allowed; else a
// "sessionid" naming a live session of this address; else the Basic
// credentials.
int32_t request_kind(const HttpRequest& request, const SockAddr& peer) {
  if (http_credential_free()) return kHttpAccessAdmin;
  const char* id = request.get_param("sessionid");
  if (id && WebCache::FindSessionById(id, peer)) return kHttpAccessSession;
  return http_check_basic_auth(request, peer);
}

}  // namespace

bool TrackerConnection::trusted(int32_t kind, const SockAddr& peer) {
  return kind == kHttpAccessSession || (kind == kHttpAccessPairing && peer.is_lan());
}

void TrackerConnection::handle_request() {
  if (!http_host_allowed(request().host)) {
    send_invalid_request();
    return;
  }
  int32_t kind = request_kind(request(), peer());
  set_access(kind, http_access_mask(kind));
  const qstring path = request().path();
  bool pingimg = string_starts_with(path.c_str(), "/gui/pingimg");
  // While pairing is allowed, a page on this machine may learn that the
  // program runs, once a credential is stored: nothing is served before.
  if (pingimg && http_pairing_allowed() && peer().is_loopback() &&
      (http_credential_stored() || http_credential_free())) {
    send_header(sizeof kPingImage, 200, "image/x-ms-bmp", nullptr, true, true, nullptr, false);
    write(kPingImage, sizeof kPingImage);
    finish_response();
    return;
  }
  bool interface_path = path == "/" || path == "/gui" || string_starts_with(path.c_str(), "/gui/");
  // A browser without credentials is asked for them.
  if (kind == kHttpAccessNone && interface_path) {
    send_unauthorized();
    return;
  }
  const bool trusted = TrackerConnection::trusted(kind, peer());
  // A signed-in administrator reaches the interface whatever "webui.enable"
  // says: the headless daemon has no other way to it.
  if (trusted || kind == kHttpAccessAdmin || g_webui_settings.enable) {
    if (!string_starts_with(path.c_str(), "/gui/")) {
      if (path == "/gui" || path == "/") {
        send_redirect("/gui/");
        return;
      }
    } else if (trusted || address_in_list(peer(), g_webui_settings.restrict_list)) {
      qstring rest(path.c_str() + 5);
      if (string_starts_with_ci(rest.c_str(), "keepalive") || (pingimg && kind == kHttpAccessSession)) {
        send_empty_ok();
        return;
      }
      serve(rest);
      return;
    }
  }
  if (kind != kHttpAccessNone || !get_param("sessionid")) {
    send_invalid_request();
    return;
  }
  send_unauthorized();
}

void TrackerConnection::serve(const qstring& rest) {
  // Every page a browser loads belongs to its session; the first one starts
  // it and sends its cookie.
  WebUISession* session = find_session(true);
  // An action is "/gui/?..." (the query is not part of the path).
  if (string_starts_with(request().target.c_str(), "/gui/?")) {
    serve_action(session);
    return;
  }
  if (rest.empty() || rest == "index.html") {
    if (access_kind() == kHttpAccessGuest) {
      send_redirect("/gui/guest.html");
      return;
    }
    serve_file("/gui/index.html");
    return;
  }
  if (string_starts_with_ci(rest.c_str(), "token.html") && g_webui_settings.token_auth) {
    qstring page = session ? session->MakeTokenPage(kTokenPrefix, kTokenSuffix) : qstring();
    if (page.empty()) {
      send_invalid_request();
      return;
    }
    send_header(page.size(), 200, "text/html", nullptr, true, true, nullptr, false);
    write(page.data(), page.size());
    finish_response();
    return;
  }
  serve_file(request().path());
}

void TrackerConnection::serve_action(WebUISession* session) {
  int32_t kind = access_kind();
  // A guest sees the interface's files; it acts on nothing.
  if (kind == kHttpAccessGuest || !session) {
    send_invalid_request();
    return;
  }
  bool pass = !g_webui_settings.token_auth;
  if (!pass) {
    const char* token = get_param("token");
    pass = token ? session->CheckToken(token, strlen(token), kind) : kind == kHttpAccessSession;
  }
  if (!pass) {
    send_invalid_request();
    return;
  }
  SyncMessageThread::PostMessage(new SyncProcessWebuiActionMessage(this));
}

void TrackerConnection::serve_file(const qstring& path) {
  qstring relative;
  // ".." (also encoded) or a NUL never reaches the store.
  int err = ENOENT;
  Vector<uint8_t> bytes;
  if (url_path_normalize(path.c_str(), relative) && string_starts_with(relative.c_str(), "gui/") && relative.size() > 4)
    err = HtmlUIStorage::GetInstance().GetFile(relative.c_str() + 4, &bytes);
  if (err == ENOENT) {
    send_header(0, 404, "text/plain", nullptr, true, true, nullptr, false);
    finish_response();
    return;
  }
  if (err) {
    send_header(0, 500, "text/plain", nullptr, true, true, nullptr, false);
    finish_response();
    return;
  }
  const char* type = get_mime_type(relative.c_str());
  send_header(static_cast<uint64_t>(bytes.size()), 200, type ? type : "application/octet-stream", nullptr, false, true,
              nullptr, false);
  if (!bytes.empty()) write(bytes.begin(), static_cast<size_t>(bytes.size()));
  finish_response();
}

void TrackerConnection::send_unauthorized() {
  send_header(0, 401, "text/plain", nullptr, true, true, nullptr, true);
  finish_response();
}

void TrackerConnection::send_empty_ok() {
  send_header(0, 200, "text/plain", nullptr, true, true, nullptr, false);
  finish_response();
}
