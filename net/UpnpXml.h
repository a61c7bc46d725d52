// A minimal XML scan for the few replies of a router: it calls back for each
// start tag, end tag and run of text, in order, and never reads past the
// bytes it was given. Declarations, comments and processing instructions
// are skipped; attributes are not reported; entities are left as they are.
// A self-closing tag gives a start and an end.
#pragma once

#include <cstddef>
#include <string_view>

class UpnpXmlHandler {
 public:
  virtual ~UpnpXmlHandler() = default;
  virtual void Start(std::string_view) {}
  virtual void End(std::string_view) {}
  virtual void Text(std::string_view) {}
};

void upnp_xml_scan(const char* bytes, size_t length, UpnpXmlHandler* handler);

// Names compared without case.
bool upnp_name_is(std::string_view name, std::string_view wanted);
