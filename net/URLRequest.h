// The front door of the HTTP client: the description of an outgoing request
// (DownloadURLData, shared as DownloadURLStruct), the operation that starts
// one and the handle of a running request (URLConnection). Answers come back
// on the network thread, through a callback or to a handler object that the
// client holds only weakly. "file:///" URLs are read from the disk instead.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/templates.h"

// Details of an answer.
struct HTTPResponseInfo {
  qstring content_type;
  qstring set_cookie;
  int status = 0;
  qstring last_modified;
};

// The outcome: (user data, error text or null, body or null, its length,
// code, details). The body (malloc, NUL behind it) belongs to the callback.
// On failure the text is never empty; the code is the failure's code, or 0
// or 1 (aborted) where the failure has none. In streaming mode the callback
// is also called with (null, null, 0) once connected and (null, null,
// Content-Length) once the head has arrived.
using URLResponseCallback = void (*)(void* user, const char* error, uint8_t* body, size_t length, int32_t code,
                                     const HTTPResponseInfo& info);
// Body bytes as they arrive; (null, 0) marks the end.
using URLDataCallback = void (*)(void* user, const uint8_t* bytes, size_t length);
// Once a second while a body is received: (user, percent, remainder, 100).
using URLProgressCallback = void (*)(void* user, int percent, int remainder, int total);

class BandwidthChannel;
class URLConnection;
struct DownloadURLStruct;

class DownloadURLData {
 public:
  DownloadURLData() = default;
  DownloadURLData(const DownloadURLData&) = default;
  virtual ~DownloadURLData() = default;

  // A shared copy (count 1) of the template, or of the defaults.
  static DownloadURLStruct* create(const DownloadURLData* from = nullptr);
  // Opens the URL buffered, without keep-alive, with this record.
  virtual URLConnection* Open(const char* url, void* user, URLResponseCallback callback);

  URLProgressCallback progress = nullptr;
  URLDataCallback data = nullptr;
  qstring output_path;  // a 200 answer's body goes to this file
  qstring cookie;       // replaces the URL's cookie
  qstring user_agent;   // empty: the built-in one
  qstring if_modified_since;
  bool honour_retry_after = true;
  int32_t resolve_retries = 4;
  int32_t idle_timeout = 160;  // seconds (low 8 bits)
  bool allow_magnet_redirects = false;
  Vector<uint8_t> body;  // sent as application/octet-stream when not empty
  bool raw_request_flag = false;
  Vector<uint8_t> raw_request;  // a whole request, sent as it is
};

struct DownloadURLStruct : DownloadURLData {
  void add_ref() { refs.fetch_add(1); }
  // The holder that brings the count to 0 destroys it.
  void release() {
    if (refs.fetch_sub(1) == 1) delete this;
  }
  std::atomic<int32_t> refs{1};
};

// The handle of a running request. It belongs to the request: it stays
// valid until the outcome has been reported or the request was aborted.
class URLConnection {
 public:
  // The result of a request that never touches the network.
  static constexpr int kFileStatus = 0xFFFF;

  // Puts the request's socket under a bandwidth channel's limits (network
  // lock held): at most five channels, each once, counted in while
  // attached; `charge` also charges the socket's payload to them. False
  // when it was not attached (already there, five attached, or a request
  // that has no socket).
  virtual bool AddBandwidthChannel(BandwidthChannel* channel, bool charge) = 0;
  // True when the request needs nothing more from the caller's loop.
  virtual bool Perform() = 0;
  // Sends the request again with a range (new callbacks); false when not supported.
  virtual bool Restart(URLResponseCallback callback, URLDataCallback data, uint64_t range_start,
                       uint64_t range_end) = 0;
  virtual const char* Scheme() const = 0;
  virtual const char* ContentType() const = 0;
  virtual const char* ContentDisposition() const = 0;
  virtual const char* LastModified() const = 0;
  virtual int StatusCode() const = 0;
  // Ends the request; no callback follows and the handle is gone.
  virtual void Abort() = 0;

 protected:
  virtual ~URLConnection() = default;
};

// Starts a request (network lock held): buffered (the whole body at the end,
// gzip asked for, "file:///" read from the disk) or streamed to the data
// callback; keep-alive probes on the socket; `tls_insecure` skips the check
// of an https server's certificate and must not be set by product code.
// Null when nothing could be started (the callback is then not called).
URLConnection* open_url_connection(const char* url, void* user, URLResponseCallback callback,
                                   const DownloadURLStruct* request, bool buffered, bool keep_alive, bool tls_insecure);

class IHTTPResponseHandler {
 public:
  virtual ~IHTTPResponseHandler() = default;
  // The whole body (empty for none) and the error text (empty on success).
  virtual void OnHTTPResponse(const Vector<uint8_t>& body, const qstring& error, const HTTPResponseInfo& info) = 0;
};

// open_url_connection for a handler, which is called only while it exists
// and always gets the whole body (`buffered` off only leaves out the gzip
// request and "file:///"). `tls` asks for TLS: a URL that is not https then
// fails rather than going out in plain text. The certificate is always
// checked.
URLConnection* OpenURLForHandler(const char* url, std::weak_ptr<IHTTPResponseHandler> handler,
                                 const DownloadURLStruct* request, bool buffered, bool keep_alive, bool tls);

enum class JsonMethod { kGet = 0, kPost = 1, kDelete = 2 };
// Sends the JSON text (none when empty) to the URL for the handler (takes
// the network lock). Null, logged, for an invalid URL.
URLConnection* SendJsonRequest(const char* url, std::weak_ptr<IHTTPResponseHandler> handler, const char* json,
                               JsonMethod method);

// The network thread's turn for requests served from files.
void ProcessFileURLConnections();
