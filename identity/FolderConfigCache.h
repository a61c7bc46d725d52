// The cache of folder configurations fetched from configuration servers
// (trackers, relays and push proxies per host), kept in the core state file
// under "folder_configs" as a list of {"host", "config"}.
#pragma once

#include "foundation/bencoding.h"

class SyncSerializer;

class FolderConfigCache {
 public:
  // Takes the "folder_configs" list (null or not a list: empty).
  void Load(const BencEntity* list);
  // Writes the list value.
  void Save(SyncSerializer& out) const;
  // No entry in use is still waiting for its server.
  bool AllListsAvailable() const { return true; }
  // Stops fetching (all folders stopped).
  void StopActivity() {}

 private:
  BencEntity entries_;
};
