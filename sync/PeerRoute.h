// How a device of a folder is reached, as the user sees it: over a relay
// server, at an address on the local network, at an address a tracker
// listed, or at another address reached directly (a known host, a stored
// peer, a device that connected here).
#pragma once

#include <cstdint>

enum class PeerRoute : int32_t {
  kNone = 0,  // not reached now
  kLan,
  kDirect,
  kRelay,
  kTracker,
};

// "lan", "direct", "relay", "tracker"; "" for kNone.
inline const char* PeerRouteName(PeerRoute route) {
  switch (route) {
    case PeerRoute::kLan: return "lan";
    case PeerRoute::kDirect: return "direct";
    case PeerRoute::kRelay: return "relay";
    case PeerRoute::kTracker: return "tracker";
    case PeerRoute::kNone: break;
  }
  return "";
}
