// The web port's classifier (see HttpClassifier.h).
#include "http/HttpClassifier.h"

#include "foundation/qvlog.h"
#include "http/HttpLimits.h"
#include "http/InvalidConnection.h"
#include "http/SyncApiConnection.h"
#include "http/TrackerConnection.h"
#include "runtime/SettingsRecords.h"

namespace {

constexpr const char* kWebStarts[] = {"GET /gui", "POST /gui", "GET /favicon.ico", "GET / "};
constexpr const char* kApiStarts[] = {"GET /api",   "HEAD /api/", "OPTIONS /api/", "DELETE /api/",
                                      "POST /api/", "PUT /api/",  "PATCH /api/"};

template <size_t N>
bool starts_with_any(const HttpConnection& c, const char* const (&starts)[N]) {
  for (const char* s : starts)
    if (c.starts_with(s)) return true;
  return false;
}

}  // namespace

HttpConnection* classify_http_connection(HttpConnection& waiting, const SockAddr& peer, bool restricted) {
  if (waiting.consumable() < kHttpClassifyBytes || waiting.has_flag(kSockZrt | kSockZrt2)) {
    assert_failed(__FILE__, __LINE__);
    return nullptr;
  }
  HttpConnection* next;
  if (!waiting.encryption_handler() && g_webui_settings.force_https) {
    // No connection on this port is encrypted: "HTTPS only" refuses them all.
    next = new InvalidConnection(peer);
  } else if (starts_with_any(waiting, kWebStarts) && !(g_webui_settings.enable_listen && restricted)) {
    next = new TrackerConnection(peer);
  } else if (starts_with_any(waiting, kApiStarts)) {
    next = SyncApiConnection::Make(peer);
  } else {
    next = new InvalidConnection(peer);
  }
  next->adopt(waiting);
  return next;
}
