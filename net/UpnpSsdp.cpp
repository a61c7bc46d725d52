// The SSDP datagram scan (see UpnpSsdp.h).
#include "net/UpnpSsdp.h"

#include <strings.h>

SsdpDatagram upnp_scan_ssdp(const uint8_t* bytes, size_t length, std::string* location) {
  const char* text = reinterpret_cast<const char*>(bytes);
  // A datagram starting "M-" or "m-" is taken as another host's M-SEARCH and yields kSearch before
  // any line is read.
  if (length >= 2 && (text[0] == 'M' || text[0] == 'm') && text[1] == '-') return SsdpDatagram::kSearch;
  static const char kLocation[] = "location:";
  const size_t key = sizeof kLocation - 1;
  size_t line = 0;
  while (line < length) {
    size_t end = line;
    while (end < length && text[end] != '\r' && text[end] != '\n') end++;
    if (end - line >= key && strncasecmp(text + line, kLocation, key) == 0) {
      size_t value = line + key;
      while (value < end && (text[value] == ' ' || text[value] == '\t')) value++;
      location->assign(text + value, end - value);
      return SsdpDatagram::kLocation;
    }
    line = end + 1;
  }
  return SsdpDatagram::kNoLocation;
}
