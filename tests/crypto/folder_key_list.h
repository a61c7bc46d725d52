// The running folders as the tests below the sync layer see them: a list of
// folder keys in registration order, installed as the registry's lookup
// while it holds any key (the sync layer installs its own in the program).
#pragma once

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/FolderKeyRegistry.h"

namespace test_keys {

struct List {
  std::mutex mutex;
  std::vector<std::shared_ptr<FolderKey>> keys;
};

inline List& list() {
  static List* l = new List;
  return *l;
}

inline std::shared_ptr<FolderKey> Lookup(const uint8_t* id, size_t length) {
  std::lock_guard<std::mutex> g(list().mutex);
  for (const auto& k : list().keys) {
    Vector<uint8_t> share = k->GetShareId();
    if (size_t(share.size()) == length && memcmp(share.begin(), id, length) == 0) return k;
  }
  return nullptr;
}

// Appends the key (once) and installs the lookup.
inline void Add(const std::shared_ptr<FolderKey>& key) {
  folder_key_registry::SetLookup(&Lookup);
  std::lock_guard<std::mutex> g(list().mutex);
  for (const auto& k : list().keys)
    if (k == key) return;
  list().keys.push_back(key);
}

inline void Remove(const FolderKey* key) {
  std::lock_guard<std::mutex> g(list().mutex);
  auto& keys = list().keys;
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (it->get() == key) {
      keys.erase(it);
      return;
    }
  }
}

inline void Clear() {
  std::lock_guard<std::mutex> g(list().mutex);
  list().keys.clear();
}

}  // namespace test_keys
