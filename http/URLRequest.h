// The front door of the HTTP client as its callers see it: a request is
// opened for a handler object, and the answer (body, error text, response
// details) comes back to that handler on the network thread. The client
// holds only a weak reference, so a handler that is gone is not called.
#pragma once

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

class IHTTPResponseHandler {
 public:
  virtual ~IHTTPResponseHandler() = default;
  // The whole body (empty for none) and the error text (empty on success).
  virtual void OnHTTPResponse(const Vector<uint8_t>& body, const qstring& error,
                              const HTTPResponseInfo& info) = 0;
};

// The handle of a running request, and the shared description of a request
// (null: the defaults). Both belong to the HTTP client.
class URLConnection;
struct DownloadURLStruct;

// Opens a request for the handler: buffered (the body arrives whole),
// keep-alive and TLS as asked. Needs the network lock. Null when no request
// could be started (the handler is then not called).
URLConnection* OpenURLForHandler(const char* url, std::weak_ptr<IHTTPResponseHandler> handler,
                                 DownloadURLStruct* request, bool buffered, bool keep_alive,
                                 bool tls);
