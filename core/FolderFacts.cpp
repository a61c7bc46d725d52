// Facts of a running folder shown by the user interfaces (see FolderFacts.h).
#include "core/FolderFacts.h"

#include "files/FilesAvailability.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncTrashFolder.h"
#include "foundation/DebugOptions.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"

namespace folder_facts {
namespace {

// Feature bits that switch discovery kinds off whatever the folder says.
constexpr uint32_t kFeatureNoLanDiscovery = 0x1;
constexpr uint32_t kFeatureNoRelay = 0x8;

bool FeatureOn(uint32_t bit) {
  DebugOptions* options = DebugOptions::get();
  return options && options->is_feature_enabled(bit);
}

}  // namespace

bool DeletesToTrash(const SyncFolder& folder) {
  const auto& controller = folder.GetFilesController();
  if (controller && controller->GetArchive()) return controller->GetArchive()->IsEnabled();
  return folder.GetDeleteToTrash();
}

bool IsIndexing(const SyncFolder& folder) {
  const auto& c = folder.GetFilesController();
  if (!c) return false;
  return c->GetCurrentJob() != nullptr || c->IsPeriodicScanRunning() || c->IsTrashScanRunning() ||
         c->GetRunningScanJobs() > 0;
}

bool UsesRelay(SyncFolder& folder) {
  return folder.GetDiscoverySettings().use_relay && !FeatureOn(kFeatureNoRelay);
}

bool SearchesLan(SyncFolder& folder) {
  return folder.GetDiscoverySettings().use_lan_broadcast && !FeatureOn(kFeatureNoLanDiscovery);
}

void CountPeerFiles(const SyncFolder& folder, const SyncPeer& peer, int64_t* up, int64_t* down) {
  *up = 0;
  *down = 0;
  SyncFilesController* controller = folder.GetFilesController().get();
  if (!controller || !controller->GetTree()) return;
  FilesAvailability& table = controller->GetAvailability();
  int32_t index = peer.GetAvailabilityIndex();
  for (auto it = controller->GetTree()->Begin(); it != controller->GetTree()->End(); it.Next()) {
    SyncFileEntry* entry = it.Get()->entry;
    if (!entry || !entry->IsWantedForDownload()) continue;
    EntryPieces mine = EntryPieces::Of(*entry);
    if (table.CountPiecesToUpload(index, mine) != 0) (*up)++;
    if (table.CountPiecesToDownload(index, mine) != 0) (*down)++;
  }
}

}  // namespace folder_facts
