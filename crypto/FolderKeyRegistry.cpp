// The lookup of folder keys by share id (see FolderKeyRegistry.h). The
// pointer is installed once at start-up but may be read by the network
// thread at any moment, so it is atomic.
#include "crypto/FolderKeyRegistry.h"

#include <atomic>

namespace {

std::atomic<folder_key_registry::Lookup> g_lookup{nullptr};

}  // namespace

namespace folder_key_registry {

void SetLookup(Lookup lookup) { g_lookup.store(lookup); }

Lookup GetLookup() { return g_lookup.load(); }

std::shared_ptr<FolderKey> FindByShareId(const uint8_t* id, size_t length) {
  if (!id || length == 0) return nullptr;
  Lookup lookup = g_lookup.load();
  return lookup ? lookup(id, length) : nullptr;
}

}  // namespace folder_key_registry
