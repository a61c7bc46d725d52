// Makes a new managed folder in the state of a daemon that is not running,
// as the sync manager makes one for the device's identity: the daemon then
// starts with the folder, and the user's master folder (when the storage
// holds one) carries its record to the user's other devices. Nothing in the
// daemon makes managed folders; this tool is how tests get them.
//
//   managed_folder <storage folder> <folder path>
//                  prints the folder's share id (hex); exit code 0 when the
//                  folder was made and the state saved
#include <cstdio>
#include <string>

#include "core/SyncManager.h"
#include "foundation/DebugOptions.h"
#include "foundation/Random.h"
#include "foundation/codecs.h"
#include "foundation/ErrorCodes.h"
#include "foundation/qvlog.h"
#include "identity/MasterFolderController.h"
#include "runtime/CoreLock.h"
#include "runtime/NetworkLock.h"
#include "runtime/settings.h"
#include "startup/LayerServices.h"
#include "sync/SyncFolder.h"

namespace {

int fail(const char* what, int32_t code = 0) {
  qstring text;
  if (code) get_error_message(text, code);
  fprintf(stderr, "managed_folder: %s %s\n", what, text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: managed_folder <storage folder> <folder path>");
  DebugOptions::create();
  random_init();
  std::string storage = argv[1];
  if (storage.empty() || storage.back() != '/') storage += '/';
  SetStoragePath(storage.c_str());
  if (!log_open(storage.c_str(), "managed_folder.log")) return fail("the log could not be opened");
  SyncManager* manager = SyncManager::Instance();
  install_layer_services(*manager);
  network_lock_init();
  Settings::Load();
  Settings::MarkLoaded();
  int result = 0;
  {
    CoreLock lock;
    if (!manager->LoadConfig()) return fail("the state file could not be read");
    int32_t error = 0;
    SyncFolder* folder = manager->TryAddFolder(argv[2], &error, 0, false);
    if (!folder) {
      result = fail("the folder was not made:", error);
    } else {
      Vector<uint8_t> id = folder->GetShareId();
      printf("%s\n", hex_encode(id.begin(), size_t(id.size())).c_str());
      if (!manager->SaveConfig()) result = fail("the state file could not be saved");
    }
    // The master folder writes the folder's record now.
    manager->GetMasterFolderController().Shutdown();
  }
  log_close();
  return result;
}
