// Restores a managed folder's access list from the folder's saved record:
// the list under the key's root, checked entry by entry, attached to the key.
#pragma once

#include <cstdint>
#include <memory>

class BencEntity;
class ManagedFolderKey;
class StoredAccessList;

// Null, the key left without a list, when the saved list does not verify
// under the key's root.
std::shared_ptr<StoredAccessList> LoadManagedFolderList(ManagedFolderKey& key, const BencEntity& saved,
                                                        uint16_t folder_short_id);
