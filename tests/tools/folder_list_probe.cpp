// A program on the sync layer and the layers below it alone (it links the
// sync library, nothing above it, and installs nothing at start-up): it
// enters three folders among the running folders, looks one up by its share
// id and prints the names of all of them in their priority order, as a web
// route that lists folders would. A folder list that needed the core root
// or a start-up hook would fail to link or print nothing here.
//
//   folder_list_probe    prints "running folders: <names>"; exit code 0 when
//                        the list and the look-up are right
#include <cstdio>
#include <memory>
#include <string>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "runtime/CoreLock.h"
#include "runtime/FolderPaths.h"
#include "sync/FolderRegistry.h"
#include "sync/SyncFolder.h"

namespace {

int fail(const char* what) {
  fprintf(stderr, "folder_list_probe: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  struct Made {
    const char* path;
    int32_t priority;
  };
  const Made made[] = {{"/probe/photos", 1}, {"/probe/music", 5}, {"/probe/papers", 1}};
  std::vector<std::unique_ptr<SyncFolder>> folders;
  CoreLock lock;
  FolderRegistry& running = FolderRegistry::Instance();
  uint64_t id = 1;
  for (const Made& m : made) {
    std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str());
    if (!key) return fail("no folder key could be made");
    auto folder = std::make_unique<SyncFolder>(m.path, key, kFolderAccessReadWrite, id++);
    folder->SetPriority(m.priority);
    if (!running.Add(folder.get())) return fail("a folder was not entered");
    folders.push_back(std::move(folder));
  }
  if (running.FindByShareId(folders[2]->GetShareId()) != folders[2].get())
    return fail("the look-up by share id found another folder");
  std::string names;
  for (SyncFolder* folder : running) names += (names.empty() ? "" : ", ") + std::string(folder->GetName().c_str());
  printf("running folders: %s\n", names.c_str());
  running.TakeAll();
  return names == "music, photos, papers" ? 0 : fail("the names are not listed in priority order");
}
