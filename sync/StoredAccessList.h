// A managed folder's signed access list as the folder keeps it: what a merge
// uses of it, and its saved form in the folder's record. The list lives in a
// layer above this one, which registers how a folder restores it.
#pragma once

#include <cstdint>
#include <memory>

#include "sync/MergeAccessList.h"

class BencEntity;
class ManagedFolderKey;

class StoredAccessList : public MergeAccessList {
 public:
  // Writes the saved form; false when an entry does not serialise.
  virtual bool Save(BencEntity& dict) const = 0;
};

// Restores the list of the key's folder from its saved form, checks it and
// attaches it to the key; null when it does not load.
using AccessListLoader = std::shared_ptr<StoredAccessList> (*)(ManagedFolderKey& key, const BencEntity& saved,
                                                               uint16_t folder_short_id);
void SetAccessListLoader(AccessListLoader loader);
AccessListLoader GetAccessListLoader();
