// A managed folder's signed access list as the folder keeps it: what a merge
// uses of it, its saved form in the folder's record, and the folder it tells
// of its changes. The list lives in a layer above this one, which registers
// how a folder restores it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "sync/MergeAccessList.h"

class BencEntity;
class ManagedFolderKey;

// The folder: told when the list's hash changed, and which users (32-byte
// ids as byte strings) a merge added, replaced or removed.
class FolderACLListener {
 public:
  virtual void OnACLChanged() = 0;
  virtual void OnACLUsersChanged(const std::set<std::string>& users) = 0;

 protected:
  ~FolderACLListener() = default;
};

class StoredAccessList : public MergeAccessList {
 public:
  // Writes the saved form; false when an entry does not serialise.
  virtual bool Save(BencEntity& dict) const = 0;
  // The one listener told of changes (null: nobody).
  virtual void SetListener(FolderACLListener* listener) = 0;
};

// Restores the list of the key's folder from its saved form, checks it and
// attaches it to the key; null when it does not load.
using AccessListLoader = std::shared_ptr<StoredAccessList> (*)(ManagedFolderKey& key, const BencEntity& saved,
                                                               uint16_t folder_short_id);
void SetAccessListLoader(AccessListLoader loader);
AccessListLoader GetAccessListLoader();
