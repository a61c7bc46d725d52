// The minimal XML scan (see UpnpXml.h).
#include "net/UpnpXml.h"

#include <strings.h>

bool upnp_name_is(std::string_view name, std::string_view wanted) {
  // The match ignores case but needs equal length: "controlURL" matches "controlurl" but not
  // "controlURLs".
  return name.size() == wanted.size() && strncasecmp(name.data(), wanted.data(), name.size()) == 0;
}

void upnp_xml_scan(const char* bytes, size_t length, UpnpXmlHandler* handler) {
  std::string_view all(bytes, length);
  size_t at = 0;
  while (at < all.size()) {
    size_t open = all.find('<', at);
    if (open == std::string_view::npos) open = all.size();
    // Text before the first tag and after the last one is reported too, raw and without entity
    // decoding.
    if (open > at) handler->Text(all.substr(at, open - at));
    if (open >= all.size()) return;
    size_t close = all.find('>', open + 1);
    if (close == std::string_view::npos) return;  // a cut tag ends the scan
    std::string_view tag = all.substr(open + 1, close - open - 1);
    at = close + 1;
    // Declarations, comments and other "<?" or "<!" tags are skipped.
    if (tag.empty() || tag[0] == '?' || tag[0] == '!') continue;
    bool end = tag[0] == '/';
    if (end) tag.remove_prefix(1);
    bool self_closing = !end && tag.back() == '/';
    // The name ends at white space or '/', so attributes are ignored and "<br/>" yields Start and
    // then End of "br".
    size_t name_end = tag.find_first_of(" \t\r\n/");
    std::string_view name = tag.substr(0, name_end);
    if (name.empty()) continue;
    if (end) {
      handler->End(name);
    } else {
      handler->Start(name);
      if (self_closing) handler->End(name);
    }
  }
}
