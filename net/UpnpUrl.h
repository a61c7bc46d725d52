// The addresses UPnP follows: a description or control URL of the form
// "http://host[:port][/path]", and the rule for whom UPnP contacts. Every
// URL comes from whoever is on the local network, so a host name is never
// resolved, a host that is not an IPv4 literal on the local subnet is never
// contacted, and a host longer than 127 characters is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct UpnpUrl {
  std::string host;
  uint32_t ip = 0;  // the host as an IPv4 number (host order); 0: not a literal
  uint16_t port = 80;
  std::string path = "/";
};

constexpr size_t kUpnpMaxHost = 127;

// False when the text is not "http://" with a host of 1 to 127 characters
// and, when given, a port of 1 to 65535.
bool upnp_parse_url(const std::string& text, UpnpUrl* out);

// A dotted-quad IPv4 literal ("192.168.1.1"): its number, else 0.
uint32_t upnp_ipv4_literal(const std::string& text);
// A port number of one to five digits; 0 when the text is none.
uint16_t upnp_port_text(std::string_view text);

// Whether a parsed URL may be contacted: its host is an IPv4 literal on the
// subnet of `local` under `netmask` (host order).
bool upnp_url_on_subnet(const UpnpUrl& url, uint32_t local, uint32_t netmask);
