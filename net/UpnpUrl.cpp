// UPnP's URLs and whom it contacts (see UpnpUrl.h).
#include "net/UpnpUrl.h"

#include <strings.h>

#include "net/LocalInterface.h"

uint32_t upnp_ipv4_literal(const std::string& text) {
  uint32_t ip = 0;
  size_t at = 0;
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return 0;
      at++;
    }
    size_t digits = 0;
    uint32_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3) {
      value = value * 10 + static_cast<uint32_t>(text[at] - '0');
      at++;
      digits++;
    }
    if (digits == 0 || value > 255) return 0;
    ip = ip << 8 | value;
  }
  return at == text.size() ? ip : 0;
}

bool upnp_parse_url(const std::string& text, UpnpUrl* out) {
  static const char kScheme[] = "http://";
  if (text.size() < sizeof kScheme - 1 || strncasecmp(text.c_str(), kScheme, sizeof kScheme - 1) != 0)
    return false;
  size_t start = sizeof kScheme - 1;
  size_t slash = text.find('/', start);
  size_t host_end = text.find_first_of(":/", start);
  if (host_end == std::string::npos) host_end = text.size();
  if (host_end == start || host_end - start > kUpnpMaxHost) return false;
  UpnpUrl url;
  url.host = text.substr(start, host_end - start);
  url.ip = upnp_ipv4_literal(url.host);
  if (host_end < text.size() && text[host_end] == ':') {
    size_t end = slash == std::string::npos ? text.size() : slash;
    uint32_t port = 0;
    for (size_t i = host_end + 1; i < end; i++) {
      if (text[i] < '0' || text[i] > '9' || port > 65535) return false;
      port = port * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    if (port == 0 || port > 65535) return false;
    url.port = static_cast<uint16_t>(port);
  }
  url.path = slash == std::string::npos ? "/" : text.substr(slash);
  *out = url;
  return true;
}

bool upnp_url_on_subnet(const UpnpUrl& url, uint32_t local, uint32_t netmask) {
  return url.ip != 0 && same_subnet(url.ip, local, netmask);
}
