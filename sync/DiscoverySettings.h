// A folder's discovery switches (multicast pings on the local network,
// tunnels through relays, tracker announcements) and its tracker labels, as
// kept beside the folder's other keys in the core state file.
#pragma once

#include <vector>

#include "foundation/templates.h"

class BencEntity;
class SyncSerializer;

struct DiscoverySettings {
  bool use_lan_broadcast = true;
  bool use_relay = true;
  bool use_tracker = true;
  // Ordered, without duplicates.
  std::vector<qstring> labels;

  // A missing key keeps its default; the labels are read in order, a repeat
  // and anything but a string are skipped.
  void Load(const BencEntity& folder);
  // "use_lan_broadcast", "use_relay", "use_tracker" as 0 or 1, then "labels".
  void Save(SyncSerializer& out) const;
  // Appends a label that is not there yet.
  void AddLabel(const qstring& label);

  friend bool operator==(const DiscoverySettings&, const DiscoverySettings&) = default;
};
