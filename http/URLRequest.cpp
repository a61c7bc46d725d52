// Opening URL requests for handlers. The network transport is not part of
// this build yet: every request is refused, logged, and its handler is not
// called, so callers keep their previous state.
#include "http/URLRequest.h"

#include "foundation/qvlog.h"

URLConnection* OpenURLForHandler(const char* url, std::weak_ptr<IHTTPResponseHandler>,
                                 DownloadURLStruct*, bool, bool, bool) {
  log_info(0x1, "HTTP: no transport, request to \"%s\" not sent", url ? url : "");
  return nullptr;
}
