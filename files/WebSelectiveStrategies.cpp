// Selective folders without placeholders (see WebSelectiveStrategies.h).
#include "files/WebSelectiveStrategies.h"

#include "files/DeviceRemovalJobs.h"
#include "files/SelectiveMessages.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncNode.h"

// Only queues the selection job. It returns false only for a null entry.
bool WebSelectiveStrategyBase::SelectForDownload(SyncFileEntry* entry) {
  if (!entry) return false;
  web_owner_->QueueJob(new WebSelectForDownloadMessage(entry));
  return true;
}

void WebSelectiveStrategyBase::RemoveFromDevice(SyncFileEntry* entry, bool from_all_devices) {
  if (entry) web_owner_->QueueJob(new RemovePathJob(entry, from_all_devices));
}

void WebSelectiveStrategyBase::ApplyRemoteSelection(SyncFileEntry* local, SyncFileEntry* remote) {
  // The local selection is kept when a local entry exists, unless the remote is created while the
  // local is not. Example: a local entry that is not created plus a created remote is a
  // recreation, so it starts unselected.
  if (local && (!remote->IsCreated() || local->IsCreated())) {
    if (remote->IsCreated()) remote->SetSelectedForDownload(local->IsSelectedForDownload());
    return;
  }
  // Folders too: nothing is made here until something below is selected.
  remote->SetSelectedForDownload(false);
}

void WebSelectiveStrategyBase::ResetSelection() {
  SyncFileEntryTree* tree = web_owner_->GetTree();
  // Pre-order from the root: every node except the root. Nodes without a created entry are
  // skipped.
  for (auto it = tree->Begin(); it != tree->End(); it.Next()) {
    SyncFileEntry* e = it.Get()->entry;
    if (!e || !e->IsCreated()) continue;
    if (e->IsDownloaded()) {
      e->SetSelectedForDownload(true);
    } else {
      e->SetSelectedForDownload(false);
      e->RemoveLoadedTorrent();
    }
    // Each created entry is flagged, reported as modified, and queued once as a file entry job.
    e->SetFlag(SyncFileEntry::kDirty | SyncFileEntry::kFsError, true);
    web_owner_->EntryModified();
    web_owner_->QueueFileEntryJob(e);
  }
}
