// Folder keys from saved folder settings (see FolderKeyLoader.h).
#include "sync/FolderKeyLoader.h"

#include <mutex>

#include "crypto/FolderKey.h"
#include "crypto/ManagedFolderKey.h"
#include "foundation/bencoding.h"

namespace {

// Guards g_identity, because assigning and copying a shared_ptr are not atomic. The getter hands
// out a copy, so a caller keeps its identity alive even if it is replaced.
std::mutex g_identity_mutex;
std::shared_ptr<FolderKeyIdentity> g_identity;

}  // namespace

// A non-dictionary gives null. With an identity, a managed key is tried first. If its Load fails
// or it is invalid, the unmanaged key of the same dictionary is tried. Without an identity, only
// the unmanaged key is tried.
std::shared_ptr<FolderKey> LoadFolderKey(const std::shared_ptr<FolderKeyIdentity>& identity, const BencEntity& saved) {
  if (!saved.is_dict()) return nullptr;
  if (identity) {
    auto managed = std::make_shared<ManagedFolderKey>();
    if (managed->Load(saved, identity) && managed->IsValid()) return managed;
  }
  auto key = std::make_shared<UnmanagedFolderKey>(saved);
  return key->IsValid() ? key : nullptr;
}

void SetFolderKeyIdentity(std::shared_ptr<FolderKeyIdentity> identity) {
  std::lock_guard<std::mutex> guard(g_identity_mutex);
  g_identity = std::move(identity);
}

std::shared_ptr<FolderKeyIdentity> GetFolderKeyIdentity() {
  std::lock_guard<std::mutex> guard(g_identity_mutex);
  return g_identity;
}
