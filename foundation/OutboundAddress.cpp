// The use rule for outside services' base addresses (see OutboundAddress.h).
#include "foundation/OutboundAddress.h"

#include <strings.h>

#include <cstring>

#include "foundation/FoundationSettings.h"
#include "foundation/SockAddr.h"
#include "foundation/strutil.h"

namespace {

bool has_scheme(const char* base, const char* scheme) {
  const size_t n = strlen(scheme);
  return strncasecmp(base, scheme, n) == 0 && strncmp(base + n, "://", 3) == 0;
}

bool is_loopback_host(const qstring& host) {
  if (string_compare_ci(host.c_str(), "localhost") == 0) return true;
  bool ok = false;
  SockAddr address = SockAddr::parse(host.c_str(), &ok);
  // Any address of 127.0.0.0/8 stays on this machine, as ::1 does.
  return ok && (address.is_v4() ? (address.get_ip4() >> 24) == 127 : address.is_loopback());
}

}  // namespace

qstring outbound_base_host(const char* base) {
  const char* start = base ? strstr(base, "://") : nullptr;
  if (!start) return qstring();
  start += 3;
  size_t end = strcspn(start, "/?#");
  // User information ends at the last "@" of the authority.
  const char* at = nullptr;
  for (const char* p = start; p < start + end; p++)
    if (*p == '@') at = p;
  if (at) {
    // In that example the "@" is at offset 3, so 4 characters are dropped, leaving "[::1]:8080".
    end -= static_cast<size_t>(at + 1 - start);
    start = at + 1;
  }
  if (end > 0 && start[0] == '[') {
    const char* close = static_cast<const char*>(memchr(start, ']', end));
    // Takes the text between the brackets, "::1" here; a "[" without "]" gives no host.
    return close ? string_from_range(start + 1, static_cast<size_t>(close - start - 1)) : qstring();
  }
  const char* colon = static_cast<const char*>(memchr(start, ':', end));
  return string_from_range(start, colon ? static_cast<size_t>(colon - start) : end);
}

bool outbound_base_allowed(const char* base) {
  if (!base) return false;
  const qstring host = outbound_base_host(base);
  if (host.empty()) return false;
  if (has_scheme(base, "https")) return true;
  if (!has_scheme(base, "http")) return false;
  return is_loopback_host(host) || foundation_settings::allow_plain_http();
}
