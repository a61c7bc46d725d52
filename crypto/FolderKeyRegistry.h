// The folder keys this device accepts connections for, in registration order.
// Each holder of a folder's discovery object (a folder, an invitation, a key
// transfer) registers its key while it runs; an accepted connection finds its
// folder here by the share id its first handshake message names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/FolderKey.h"

namespace folder_key_registry {

// Appends the key (a key already present stays where it is).
void Add(const std::shared_ptr<FolderKey>& key);
// Removes the key; nothing when it is not registered.
void Remove(const FolderKey* key);
// The first registered key whose share id is these bytes, or null.
std::shared_ptr<FolderKey> FindByShareId(const uint8_t* id, size_t length);
// Removes every key (tests).
void Clear();

}  // namespace folder_key_registry
