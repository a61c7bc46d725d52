// Waiting for a request's first bytes (see ReverseHTTPConnection.h).
#include "http/ReverseHTTPConnection.h"

#include "http/HttpClassifier.h"
#include "http/HttpLimits.h"

bool ReverseHTTPConnection::on_data() {
  if (error()) {
    disconnect();
    return false;
  }
  uint64_t queued = consumable();
  if (queued == 0) return false;
  // The head's time runs from its first byte, also across the hand-over.
  start_head_clock();
  if (queued < kHttpClassifyBytes) return false;
  // The chosen connection takes the socket; this one is then closed and
  // destroyed by the loop.
  classify_http_connection(*this, peer(), false);
  return false;
}
