// The scan of an SSDP datagram (a search answer or an announcement): another
// host's search is ignored; otherwise the first "location:" line (any case)
// names the router's description URL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class SsdpDatagram {
  kSearch,      // "M-SEARCH" of another host
  kNoLocation,  // an answer or announcement without a location
  kLocation,    // *location holds the URL (leading blanks dropped)
};

SsdpDatagram upnp_scan_ssdp(const uint8_t* bytes, size_t length, std::string* location);
