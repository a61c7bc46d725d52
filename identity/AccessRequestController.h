// Requests for access to folders, from other devices and from this one; kept
// in the core state file under "access_requests".
#pragma once

#include "foundation/bencoding.h"

class SyncFolder;
class SyncSerializer;

class AccessRequestController {
 public:
  // Takes the stored value (null: none).
  void Load(const BencEntity* value);
  // Writes the "access_requests" key and its value.
  void Save(SyncSerializer& out) const;
  // Drops the requests that concern a folder being removed.
  void RemoveFolderRequests(SyncFolder* folder);

 private:
  BencEntity requests_;
};
