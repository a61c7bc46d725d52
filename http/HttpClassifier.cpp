// The web port's classifier (see HttpClassifier.h).
#include "http/HttpClassifier.h"

#include "foundation/qvlog.h"
#include "http/HttpLimits.h"
#include "http/InvalidConnection.h"
#include "http/SyncApiConnection.h"
#include "http/TrackerConnection.h"
#include "http/WebPortSwitches.h"
#include "runtime/SettingsRecords.h"

namespace {

// A HEAD request is answered as its GET, so it goes where its GET goes.
constexpr const char* kWebStarts[] = {"GET /gui", "POST /gui", "GET /favicon.ico", "GET / ", "HEAD /gui", "HEAD / "};
constexpr const char* kApiStarts[] = {"GET /api",   "HEAD /api", "OPTIONS /api/", "DELETE /api/",
                                      "POST /api/", "PUT /api/", "PATCH /api/"};

template <size_t N>
bool starts_with_any(const HttpConnection& c, const char* const (&starts)[N]) {
  for (const char* s : starts)
    if (c.starts_with(s)) return true;
  return false;
}

bool goes_to_web_interface(const HttpConnection& c, bool restricted) {
  if (!starts_with_any(c, kWebStarts) && !http_route_all_to_web()) return false;
  // A restricted listener lets only pairing reach the interface.
  if (g_webui_settings.enable_listen && restricted) return c.starts_with("GET /gui/pair") && http_pairing_allowed();
  return true;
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
  } else if (goes_to_web_interface(waiting, restricted)) {
    next = new TrackerConnection(peer);
  } else if (starts_with_any(waiting, kApiStarts)) {
    next = SyncApiConnection::Make(peer);
  } else {
    next = new InvalidConnection(peer);
  }
  next->adopt(waiting);
  return next;
}
