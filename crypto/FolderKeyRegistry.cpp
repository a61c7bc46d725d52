// The registry of folder keys that accepted connections may name (see
// FolderKeyRegistry.h). Folders register from the sync thread while the
// network thread looks keys up, so the list has a lock of its own.
#include "crypto/FolderKeyRegistry.h"

#include <cstring>
#include <vector>

#include "foundation/Mutex.h"

namespace {

Mutex& registry_lock() {
  static Mutex m;
  return m;
}

std::vector<std::shared_ptr<FolderKey>>& registry() {
  static std::vector<std::shared_ptr<FolderKey>> keys;
  return keys;
}

}  // namespace

namespace folder_key_registry {

void Add(const std::shared_ptr<FolderKey>& key) {
  if (!key) return;
  ScopedLock<Mutex> lock(registry_lock());
  for (const auto& k : registry())
    if (k == key) return;
  registry().push_back(key);
}

void Remove(const FolderKey* key) {
  ScopedLock<Mutex> lock(registry_lock());
  auto& keys = registry();
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (it->get() == key) {
      keys.erase(it);
      return;
    }
  }
}

std::shared_ptr<FolderKey> FindByShareId(const uint8_t* id, size_t length) {
  if (!id || length == 0) return nullptr;
  ScopedLock<Mutex> lock(registry_lock());
  for (const auto& k : registry()) {
    Vector<uint8_t> share = k->GetShareId();
    if (size_t(share.size()) == length && memcmp(share.begin(), id, length) == 0) return k;
  }
  return nullptr;
}

void Clear() {
  ScopedLock<Mutex> lock(registry_lock());
  registry().clear();
}

}  // namespace folder_key_registry
