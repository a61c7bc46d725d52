// The web port's classifier (see HttpClassifier.h).
#include "http/HttpClassifier.h"

#include "foundation/qvlog.h"
#include "http/HttpLimits.h"
#include "http/InvalidConnection.h"
#include "http/TrackerConnection.h"
#include "runtime/SettingsRecords.h"

namespace {

HttpApiConnectionMaker g_api_maker = nullptr;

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

void http_set_api_connection_maker(HttpApiConnectionMaker maker) { g_api_maker = maker; }

HttpApiConnectionMaker http_api_connection_maker() { return g_api_maker; }

HttpConnection* classify_http_connection(HttpConnection& waiting, const SockAddr& peer, bool restricted) {
  if (waiting.consumable() < kHttpClassifyBytes || waiting.has_flag(kSockZrt | kSockZrt2)) {
    assert_failed(__FILE__, __LINE__);
    return nullptr;
  }
  HttpConnection* next;
  if (!waiting.encryption_handler() && g_webui_settings.force_https) {
    // No connection on this port is encrypted: "HTTPS only" refuses them all.
    next = new InvalidConnection(peer, false);
  } else if (starts_with_any(waiting, kWebStarts) && !(g_webui_settings.enable_listen && restricted)) {
    next = new TrackerConnection(peer);
  } else if (starts_with_any(waiting, kApiStarts)) {
    next = g_api_maker ? g_api_maker(peer) : new InvalidConnection(peer, true);
  } else {
    next = new InvalidConnection(peer, false);
  }
  next->adopt(waiting);
  return next;
}
