// Answering a request no route serves (see InvalidConnection.h).
#include "http/InvalidConnection.h"

#include "http/HttpAuth.h"
#include "http/HttpHostCheck.h"

void InvalidConnection::handle_request() {
  if (authenticate_first_ && http_host_allowed(request().host)) {
    int32_t kind = http_request_access(request(), peer());
    set_access(kind, http_access_mask(kind));
    if (kind != kHttpAccessAdmin) {
      send_header(0, 401, "text/plain", nullptr, true, false, nullptr, true);
      finish_response();
      return;
    }
  }
  send_invalid_request();
}
