// The core's hold on the folder configurations' cache (trackers, relays and
// push proxies per configuration domain), kept in the core state file under
// "folder_configs" as a list of {"host", "config"}. The configurations
// themselves and their registry are sync/FolderConfig's.
#pragma once

#include "foundation/bencoding.h"

class SyncSerializer;

class FolderConfigCache {
 public:
  // Takes the "folder_configs" list (null or not a list: nothing).
  void Load(const BencEntity* list);
  // Writes the list value.
  void Save(SyncSerializer& out) const;
  // No configuration that was asked for is still waiting for its server.
  bool AllListsAvailable() const;
  // Before the folders stop for a network change: their configurations stay
  // alive for the discoveries made afterwards.
  void StopActivity();
};
