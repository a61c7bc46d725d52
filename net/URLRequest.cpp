// Starting URL requests: the shared request record, the choice between a
// file and an HTTP request, the adapter for handler objects and the JSON
// sender (see URLRequest.h).
#include "net/URLRequest.h"

#include <cstdlib>
#include <cstring>

#include "foundation/qvlog.h"
#include "foundation/strutil.h"
#include "net/FileURLConnection.h"
#include "net/HttpClientConnection.h"
#include "net/ParsedURL.h"
#include "net/network.h"

namespace {

// The user data of a request opened for a handler.
struct HandlerRecord {
  // Held weakly, so a pending request never keeps the handler alive; a handler already destroyed
  // gets no call.
  std::weak_ptr<IHTTPResponseHandler> handler;
};

// Every call frees the body, which belongs to the callback, and deletes the record. A request
// opened with it must therefore report here once; OpenURLForHandler always opens buffered for
// that.
void handler_adapter(void* user, const char* error, uint8_t* body, size_t length, int32_t,
                     const HTTPResponseInfo& info) {
  auto* record = static_cast<HandlerRecord*>(user);
  // With the handler gone the call is skipped, but the body is still freed and the record still
  // deleted.
  if (std::shared_ptr<IHTTPResponseHandler> handler = record->handler.lock()) {
    Vector<uint8_t> bytes;
    if (body && length) bytes.append(body, static_cast<int64_t>(length));
    // A null error becomes empty text, which the handler reads as success.
    handler->OnHTTPResponse(bytes, qstring(error ? error : ""), info);
  }
  free(body);
  delete record;
}

// Any value other than kPost or kDelete is sent as GET.
const char* method_name(JsonMethod method) {
  switch (method) {
    case JsonMethod::kPost: return "POST";
    case JsonMethod::kDelete: return "DELETE";
    default: return "GET";
  }
}

}  // namespace

DownloadURLStruct* DownloadURLData::create(const DownloadURLData* from) {
  auto* copy = new DownloadURLStruct;
  // Only the DownloadURLData part is assigned, so the new record keeps its own count of 1.
  if (from) static_cast<DownloadURLData&>(*copy) = *from;
  return copy;
}

URLConnection* DownloadURLData::Open(const char* url, void* user, URLResponseCallback callback) {
  DownloadURLStruct* copy = create(this);
  URLConnection* c = open_url_connection(url, user, callback, copy, true, false, false);
  // Drops the reference create gave this method once the connection has been started.
  copy->release();
  return c;
}

URLConnection* open_url_connection(const char* url, void* user, URLResponseCallback callback,
                                   const DownloadURLStruct* request, bool buffered, bool keep_alive,
                                   bool tls_insecure) {
  // Callers hold the network lock; SendJsonRequest takes it itself before reaching here.
  qv_assert(network_lock_held());
  if (!url) url = "";
  if (buffered && string_starts_with_ci(url, "file:///")) {
    auto* file = new FileURLConnection(url + 8, user, callback);
    QueueFileURLConnection(file);
    return file;
  }
  DownloadURLData defaults;
  // A null request runs with default-constructed settings.
  const DownloadURLData& r = request ? static_cast<const DownloadURLData&>(*request) : defaults;
  auto* c = new HttpClientConnection(tls_insecure);
  c->set_keep_alive(keep_alive);
  c->Configure(r, user, callback, buffered);
  // An invalid URL is reported from the network thread, as every outcome.
  c->SetURL(url);
  c->Begin();
  return c;
}

URLConnection* OpenURLForHandler(const char* url, std::weak_ptr<IHTTPResponseHandler> handler,
                                 const DownloadURLStruct* request, bool buffered, bool keep_alive, bool tls) {
  // Refused before anything is allocated, so no callback follows and no record leaks.
  if (tls && !string_starts_with_ci(url ? url : "", "https://")) {
    log_error("HTTP: refusing to send a request that asks for TLS over plain HTTP");
    return nullptr;
  }
  // The handler gets the whole body: a streamed answer is collected too.
  DownloadURLStruct* copy = DownloadURLData::create(request);
  // Without a data callback the body is collected for the handler; an unbuffered call also loses
  // its output file, and the request is still opened buffered.
  copy->data = nullptr;
  if (!buffered) copy->output_path.clear();
  auto* record = new HandlerRecord{std::move(handler)};
  URLConnection* c = open_url_connection(url, record, handler_adapter, copy, true, keep_alive, false);
  copy->release();
  return c;
}

URLConnection* SendJsonRequest(const char* url, std::weak_ptr<IHTTPResponseHandler> handler, const char* json,
                               JsonMethod method) {
  ParsedURL target(url);
  if (!target.valid) {
    log_info(0x1, "Can't send %s request to invalid url: \"%s\"", method_name(method), url ? url : "");
    return nullptr;
  }
  qstring resource = target.GetResource();
  if (resource.empty()) resource = "/";
  // The port appears in Host only when it differs from the scheme's default: https on 443 gives
  // "Host: h", on 8443 "Host: h:8443".
  const bool default_port = target.port == (target.https ? 443 : 80);
  qstring head = string_fmt(
      "%s %s HTTP/1.1\r\nHost: %s%s\r\nUser-Agent: QVWebClient/2370(33751047)\r\n"
      "Content-Type: application/json\r\nConnection: close\r\n",
      method_name(method), resource.c_str(), target.host.c_str(),
      default_port ? "" : string_fmt(":%u", target.port).c_str());
  size_t json_length = json ? strlen(json) : 0;
  // A body gets its length before the blank line; without one the head just ends with the blank
  // line.
  if (json_length)
    head += string_fmt("Content-Length: %d\r\n\r\n", static_cast<int>(json_length));
  else
    head += "\r\n";
  DownloadURLStruct* r = DownloadURLData::create();
  r->raw_request_flag = true;
  r->raw_request.append(reinterpret_cast<const uint8_t*>(head.data()), static_cast<int64_t>(head.size()));
  if (json_length) r->raw_request.append(reinterpret_cast<const uint8_t*>(json), static_cast<int64_t>(json_length));
  URLConnection* c;
  {
    NetworkLock lock;
    c = OpenURLForHandler(url, std::move(handler), r, true, true, target.https);
  }
  // Released after the start; this method keeps no reference.
  r->release();
  log_info(0x1, "Sending %s request to \"%s\"", method_name(method), ParsedURL::LogText(url).c_str());
  return c;
}
