// The developer API's request frame (see SyncApiConnection.h).
#include "http/SyncApiConnection.h"

#include <cstring>

#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "http/ApiActionMessage.h"
#include "http/ApiEventDispatcher.h"
#include "http/ApiParams.h"
#include "http/ApiV1Methods.h"
#include "http/HttpAuth.h"
#include "http/HttpHostCheck.h"
#include "http/Router.h"
#include "http/WebUISession.h"
#include "net/AddressList.h"
#include "runtime/SettingsRecords.h"
#include "runtime/SyncMessageThread.h"

namespace {

constexpr uint32_t kLogApi = 0x400;

}  // namespace

HttpConnection* SyncApiConnection::Make(const SockAddr& peer) { return new SyncApiConnection(peer); }

bool SyncApiConnection::needs_token() const {
  HttpMethod m = request().method;
  if (m == kHttpDelete || m == kHttpPost || m == kHttpPut || m == kHttpPatch) return true;
  // A version-1 method that changes state needs it as well when it comes by
  // GET: a page of another site can make a browser send a GET.
  if (Router::IsApiPath(request().path().c_str())) return false;
  const char* method = get_param("method");
  ApiV1Methods v1 = api_v1_methods();
  return method && v1.changes_state && v1.changes_state(method);
}

void SyncApiConnection::handle_request() {
  // A page of another site whose name points at this machine is refused,
  // as on the web interface.
  if (!http_host_allowed(request().host)) {
    send_invalid_request();
    return;
  }
  int32_t kind = http_request_access(request(), peer());
  set_access(kind, http_access_mask(kind));
  const qstring path = request().path();
  if (!Router::IsApiPath(path.c_str()) && strncmp(path.c_str(), "/api", 4) != 0) {
    send_invalid_request();
    return;
  }
  if (!address_in_list(peer(), g_webui_settings.restrict_list)) {
    send_invalid_request();
    return;
  }
  if (kind != kHttpAccessAdmin) {
    send_header(0, 401, "text/plain", nullptr, true, false, nullptr, true);
    finish_response();
    return;
  }
  if (g_webui_settings.token_auth && needs_token()) {
    WebUISession* session = find_session(true);
    const char* token = get_param("token");
    if (!session || !token || !session->CheckToken(token, strlen(token), kind)) {
      log_info(kLogApi, "REST API: Can't fulfill request without valid token\n");
      send_invalid_request();
      return;
    }
  }
  SyncMessageThread::PostMessage(new SyncProcessApiActionMessage(this));
}

void SyncApiConnection::Process() {
  if (Router::IsApiPath(request().path().c_str())) {
    DispatchV2(true);
    return;
  }
  process_v1();
}

void SyncApiConnection::process_v1() {
  BencEntity params;
  params.init_dict();
  // The first value of a repeated name.
  for (const auto& p : request().params)
    if (!params.find(p.first.c_str()))
      params.set_string(p.first.c_str(), p.second.data(), static_cast<int64_t>(p.second.size()));
  // Then the fields of a form or JSON body that the query does not name.
  BencEntity body;
  api_collect_params(request(), body);
  if (const BencDict* fields = body.dict_items()) {
    for (const auto& field : *fields) {
      if (!params.find(field.first.bytes()) && field.second.is_string()) {
        size_t length = 0;
        const char* bytes = field.second.get_bytes(&length);
        params.set_string(field.first.bytes(), bytes, static_cast<int64_t>(length));
      }
    }
  }
  const BencEntity* named = params.find("method");
  qstring method_text;
  if (named && named->is_string()) method_text = named->get_bytes();
  const char* method = named ? method_text.c_str() : nullptr;
  ApiV1Methods v1 = api_v1_methods();
  int code = 1;
  qstring reply;
  if (method && v1.call) code = v1.call(method, params, reply);
  const char* content_type = "application/json";
  if (code == 0) {
    // A script answer is read by whatever page includes it: only a caller
    // that proves its session with the token gets one.
    const char* callback = get_param("callback");
    if (callback && is_callback_name(callback) && token_accepted()) {
      reply = qstring(std::string(callback) + "(" + reply + ")");
      content_type = "application/javascript";
      add_response_header("X-Content-Type-Options: nosniff\r\n");
    }
  } else {
    BencEntity error;
    error.init_dict();
    error.set_int("error", code);
    qstring text = api_v1_error_text(code, method);
    error.set_string("message", text.data(), static_cast<int64_t>(text.size()));
    reply = error.to_json_string();
  }
  SendAnswer(200, content_type, reply);
}

bool SyncApiConnection::token_accepted() {
  const char* token = get_param("token");
  if (!token) return false;
  WebUISession* session = find_session(false);
  return session && session->CheckToken(token, strlen(token), access_kind());
}

bool SyncApiConnection::DispatchV2(bool answer_not_found) {
  qstring content_type = "application/json";
  qstring answer;
  BencEntity params;
  api_collect_params(request(), params);
  // HEAD is answered by the GET route (SendAnswer leaves the body out).
  HttpMethod method = request().method == kHttpHead ? kHttpGet : request().method;
  int status = Router::Dispatch(request().target.c_str(), static_cast<uint64_t>(method), access_kind(), params,
                                content_type, answer, this);
  if (status == kRouteAnswersLater) return true;
  if (status == 0) {
    if (!answer_not_found) return false;
    SendAnswer(404, "text/plain", "Not found.");
    return true;
  }
  SendAnswer(status, content_type.c_str(), answer);
  return true;
}

int SyncApiConnection::hold_for_events() {
  qv_assert(false);
  return -1;
}

bool SyncApiConnection::on_data() {
  if (state() == kTcpRemoteClosed || error() != 0) SyncApiEvents::EventDispatcher::ForgetConnection(this);
  return HttpSessionConnection::on_data();
}

void SyncApiConnection::SendAnswer(int status, const char* content_type, const qstring& body) {
  // A 204 answer ends at its head: body bytes after it would be read as the
  // start of the next answer on a kept-alive connection.
  uint64_t length = status == 204 ? 0 : body.size();
  send_header(length, status, content_type, nullptr, true, true, nullptr, false);
  if (length) write(body.data(), body.size());
  finish_response();
}
