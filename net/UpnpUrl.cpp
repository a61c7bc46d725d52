// UPnP's URLs and whom it contacts (see UpnpUrl.h).
#include "net/UpnpUrl.h"

#include <strings.h>

#include "foundation/SocketUtil.h"
#include "net/LocalInterface.h"

uint32_t upnp_ipv4_literal(const std::string& text) {
  bool ok = false;
  // An embedded NUL would cut the text seen through c_str(), so such a string gives 0, as a failed
  // parse does.
  const uint32_t ip = text.find('\0') == std::string::npos ? parse_ipv4(text.c_str(), &ok) : 0;
  return ok ? ip : 0;
}

uint16_t upnp_port_text(std::string_view text) {
  uint32_t value = 0;
  // Only one to five digits, then at most 65535: "8080" gives 8080, while "65536", "80a" and "0"
  // give 0.
  if (text.empty() || text.size() > 5) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value > 65535 ? 0 : static_cast<uint16_t>(value);
}

bool upnp_parse_url(const std::string& text, UpnpUrl* out) {
  static const char kScheme[] = "http://";
  if (text.size() < sizeof kScheme - 1 || strncasecmp(text.c_str(), kScheme, sizeof kScheme - 1) != 0) return false;
  // Control URLs come from a router's XML: a space or control byte would
  // split the request line they go into.
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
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
    url.port = upnp_port_text(std::string_view(text).substr(host_end + 1, end - host_end - 1));
    if (url.port == 0) return false;
  }
  url.path = slash == std::string::npos ? "/" : text.substr(slash);
  *out = url;
  return true;
}

bool upnp_url_on_subnet(const UpnpUrl& url, uint32_t local, uint32_t netmask) {
  // A host name leaves ip at 0, so such a URL is never on the subnet.
  return url.ip != 0 && same_subnet(url.ip, local, netmask);
}
