// Facts of a running folder shown by the user interfaces (see FolderFacts.h).
#include "core/FolderFacts.h"

#include "files/FilesAvailability.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncTrashFolder.h"
#include "foundation/DebugOptions.h"
#include "foundation/bencoding.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"

namespace folder_facts {
namespace {

// Feature bits that switch discovery kinds off whatever the folder says.
constexpr uint32_t kFeatureNoLanDiscovery = 0x1;
// These two bits, tested through DebugOptions, are the only feature bits consulted here.
constexpr uint32_t kFeatureNoRelay = 0x8;

// Returns false when there is no DebugOptions instance, so the folder's own discovery settings
// then apply unchanged.
bool FeatureOn(uint32_t bit) {
  DebugOptions* options = DebugOptions::get();
  return options && options->is_feature_enabled(bit);
}

}  // namespace

// An archive on the files controller takes precedence over the folder's delete-to-trash setting.
// That setting is read only when there is no controller or no archive.
bool DeletesToTrash(const SyncFolder& folder) {
  const auto& controller = folder.GetFilesController();
  if (controller && controller->GetArchive()) return controller->GetArchive()->IsEnabled();
  return folder.GetDeleteToTrash();
}

// Any one of a current job, a periodic scan, a trash scan or a positive count of running scan jobs
// is enough. Without a controller the folder is never indexing.
bool IsIndexing(const SyncFolder& folder) {
  const auto& c = folder.GetFilesController();
  if (!c) return false;
  return c->GetCurrentJob() != nullptr || c->IsPeriodicScanRunning() || c->IsTrashScanRunning() ||
         c->GetRunningScanJobs() > 0;
}

bool UsesRelay(SyncFolder& folder) { return folder.GetDiscoverySettings().use_relay && !FeatureOn(kFeatureNoRelay); }

bool SearchesLan(SyncFolder& folder) {
  return folder.GetDiscoverySettings().use_lan_broadcast && !FeatureOn(kFeatureNoLanDiscovery);
}

// Counts entries, not pieces. Each wanted entry adds at most one to `up` and one to `down`, judged
// by the peer's column in the availability table; for example, an entry with 3 pieces to send and
// none to fetch adds 1 to `up` only.
void CountPeerFiles(const SyncFolder& folder, const SyncPeer& peer, int64_t* up, int64_t* down) {
  *up = 0;
  *down = 0;
  // The outputs are already zero, so a missing controller or tree reports 0 and 0.
  SyncFilesController* controller = folder.GetFilesController().get();
  if (!controller || !controller->GetTree()) return;
  FilesAvailability& table = controller->GetAvailability();
  int32_t index = peer.GetAvailabilityIndex();
  for (auto it = controller->GetTree()->Begin(); it != controller->GetTree()->End(); it.Next()) {
    SyncFileEntry* entry = it.Get()->entry;
    // Entries that are null or not wanted for download are skipped for both counts.
    if (!entry || !entry->IsWantedForDownload()) continue;
    EntryPieces mine = EntryPieces::Of(*entry);
    if (table.CountPiecesToUpload(index, mine) != 0) (*up)++;
    if (table.CountPiecesToDownload(index, mine) != 0) (*down)++;
  }
}

// Fills `out` member by member without initialising it as a dictionary first. The "archive" member
// is built by appending "/.sync/Archive" to the folder path rather than asked of the folder.
void AddActivityMembers(BencEntity& out, SyncFolder& folder, const ProgressFigures& progress) {
  out.set_string_utf8("path", folder.GetPath().c_str());
  out.set_string_utf8("name", folder.GetName().c_str());
  int64_t files = 0;
  int64_t size = 0;
  folder.RuzOzuredFilesStat(&files, &size);
  out.set_int64("files", files);
  out.set_int64("size", size);
  out.set_int("error", folder.GetError());
  out.set_bool("indexing", IsIndexing(folder));
  out.set_string_utf8("status", folder.GetStatusText().c_str());
  out.set_int64("up_speed", progress.up_speed);
  out.set_int64("down_speed", progress.down_speed);
  out.set_int("down_status", progress.down_percent);
  out.set_int("up_status", progress.up_percent);
  out.set_int64("down_eta", progress.down_seconds_left);
  out.set_int64("up_eta", progress.up_seconds_left);
  out.set_int64("date_added", folder.GetDateAdded());
  out.set_int64("last_modified", folder.GetLastModified());
  out.set_string_utf8("archive", qstring(folder.GetPath() + "/.sync/Archive").c_str());
  int64_t archive_files = 0;
  int64_t archive_size = 0;
  folder.GetArchiveStat(&archive_files, &archive_size);
  out.set_int64("archive_files", archive_files);
  out.set_int64("archive_size", archive_size);
  out.set_bool("paused", folder.IsPaused());
  out.set_bool("stopped", folder.IsStopped());
}

}  // namespace folder_facts
