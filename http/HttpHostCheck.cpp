// The Host check of a loopback listener (see HttpHostCheck.h).
#include "http/HttpHostCheck.h"

#include <strings.h>

#include <string>

#include "foundation/SockAddr.h"
#include "http/HttpListenConnection.h"

bool http_host_allowed(const qstring& host) {
  if (!http_listener_is_loopback() || host.empty()) return true;
  std::string name(host.c_str());
  // The port is not part of the name.
  if (name[0] == '[') {
    // A bracketed IPv6 literal such as "[::1]:8080" becomes "::1"; an unclosed bracket is refused.
    size_t close = name.find(']');
    if (close == std::string::npos) return false;
    name = name.substr(1, close - 1);
  } else if (size_t colon = name.find(':');
             colon != std::string::npos && name.find(':', colon + 1) == std::string::npos) {
    // Only a lone colon marks a port ("localhost:8080" becomes "localhost"); two or more mean a
    // bare IPv6 address, kept whole.
    name.resize(colon);
  }
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (strcasecmp(name.c_str(), "localhost") == 0) return true;
  // Names under localhost pass; the length test needs at least one character before the dot.
  if (name.size() > 10 && strcasecmp(name.c_str() + name.size() - 10, ".localhost") == 0) return true;
  bool ok = false;
  SockAddr address = SockAddr::parse(name.c_str(), &ok);
  if (!ok) return false;
  SockAddr listen = http_listen_address();
  // The name carries no port, so the listen port is copied in and the comparison turns on the
  // address alone.
  address.port = listen.port;
  return address.is_loopback() || address.compare(listen) == 0;
}
