// Basic log-in of web-port requests (see HttpAuth.h).
#include "http/HttpAuth.h"

#include <cstring>

#include "core/linux/src/SyncConfig.h"
#include "foundation/qvlog.h"
#include "http/HttpConnection.h"
#include "http/HttpListenConnection.h"
#include "http/LoginLimiter.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"

bool http_credential_stored() { return Settings::HasWebPassword(); }

// All three conditions must hold; a stored credential alone turns credential-free access off.
bool http_credential_free() {
  return !http_credential_stored() && SyncConfig::AllowEmptyPassword() && http_listener_is_loopback();
}

uint64_t http_access_mask(int32_t kind) {
  switch (kind) {
    // Administrator gets every bit; guest, pairing and session share one mask, and any other kind
    // gets none.
    case kHttpAccessAdmin: return ~uint64_t{0};
    case kHttpAccessGuest:
    case kHttpAccessPairing:
    case kHttpAccessSession: return 0x801;
    default: return 0;
  }
}

namespace {

bool password_matches(const qstring& password) {
  return Settings::WebPasswordMatches(password.data(), password.size());
}

}  // namespace

int32_t http_check_basic_auth(const HttpRequest& request, const SockAddr& peer) {
  // A missing Authorization header or an empty user name returns before the limiter, so neither
  // counts as a failure.
  if (!request.has_authorization) return kHttpAccessNone;
  if (request.user.empty()) {
    log_debug(0x20, "HTTP: IP %a: Bad authentication header", peer);
    return kHttpAccessNone;
  }
  LoginLimiter& limiter = LoginLimiter::Instance();
  // A peer the limiter refuses is turned away without its password being compared or another
  // failure recorded.
  if (!limiter.Allowed(peer)) return kHttpAccessNone;
  const char* name = g_webui_settings.username;
  if (name && *name && request.user == name && password_matches(request.password)) return kHttpAccessAdmin;
  const char* guest = g_webui_settings.guest;
  // The guest must send an empty password; any other mismatch, like a wrong administrator
  // password, records a failure.
  if (g_webui_settings.enable_guest && guest && request.user == guest && request.password.empty())
    return kHttpAccessGuest;
  limiter.RecordFailure(peer);
  return kHttpAccessNone;
}

int32_t http_request_access(const HttpRequest& request, const SockAddr& peer) {
  if (http_credential_free()) return kHttpAccessAdmin;
  return http_check_basic_auth(request, peer);
}
