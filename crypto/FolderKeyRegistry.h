// Where an accepted connection finds the folder its handshake names. The
// folders that accept connections (and the invitations and key transfers
// beside them) are known only to the layers above this one, so the start-up
// wiring installs the running folders' lookup here; until then no share id is
// found and every accepted handshake is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/FolderKey.h"

namespace folder_key_registry {

// The first running folder's key whose share id is these bytes, or null.
using Lookup = std::shared_ptr<FolderKey> (*)(const uint8_t* id, size_t length);

// Installs the lookup (null removes it); safe from any thread.
void SetLookup(Lookup lookup);
Lookup GetLookup();
// Asks the installed lookup; null without one or for an empty id.
std::shared_ptr<FolderKey> FindByShareId(const uint8_t* id, size_t length);

}  // namespace folder_key_registry
