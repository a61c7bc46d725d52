// Folders for tests that run a core: a directory made for one, and a
// managed folder of a test access list for one of the test identities,
// holding the list.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "crypto/ManagedFolderKey.h"
#include "runtime/FolderPaths.h"
#include "sync/SyncFolder.h"
#include "tests/identity/acl_fixture.h"

namespace acl_test {

// A directory `name` below `base`, made, in the normal form of folder paths.
inline std::string made_folder_dir(const std::string& base, const std::string& name) {
  std::string path = std::string(ResolveRealPath(base.c_str()).c_str()) + "/" + name;
  mkdir(path.c_str(), 0700);
  return std::string(NormalizeFolderPath(path.c_str()).c_str());
}

// The folder at `path` with id `id`, whose key is `who`'s access under the
// list's root.
inline SyncFolder* make_managed_folder(const std::string& path, int who, const Folder& list,
                                       const std::shared_ptr<FolderACL>& acl, uint64_t id) {
  auto key = std::make_shared<ManagedFolderKey>(user(who), list.root, make_access_cert(*list.root, *user(who)));
  key->SetACL(acl);
  auto* folder = new SyncFolder(path.c_str(), key, kFolderAccessReadWrite, id);
  folder->SetAccessList(acl);
  return folder;
}

}  // namespace acl_test
