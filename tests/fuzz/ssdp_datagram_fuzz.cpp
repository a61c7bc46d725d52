// SSDP answers and announcements come from anyone on the local network: the
// scan stays inside the datagram, and the location it finds is followed only
// when it parses to an IPv4 literal on the local subnet (names are never
// resolved, hosts longer than 127 characters are refused).
// fuzz-max-len: 2047
// fuzz-runs: 400000
#include <cstdint>
#include <cstring>
#include <string>

#include "net/UpnpSsdp.h"
#include "net/UpnpUrl.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string location;
  SsdpDatagram kind = upnp_scan_ssdp(data, size, &location);
  if (kind != SsdpDatagram::kLocation) {
    CHECK(location.empty());
    return 0;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  CHECK(text.find(location) != std::string::npos);
  CHECK(location.find('\n') == std::string::npos && location.find('\r') == std::string::npos);
  UpnpUrl url;
  if (!upnp_parse_url(location, &url)) return 0;
  CHECK(!url.host.empty() && url.host.size() <= kUpnpMaxHost);
  CHECK(url.port != 0);
  CHECK(!url.path.empty() && url.path[0] == '/');
  CHECK(url.ip == upnp_ipv4_literal(url.host));
  if (upnp_url_on_subnet(url, 0xC0A80105, 0xFFFFFF00)) CHECK((url.ip >> 8) == 0xC0A801);
  return 0;
}
