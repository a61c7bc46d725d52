// What a folder tells the event history: the names of its peers, renames
// made here, changes that came from peers, and the end of syncing with a
// peer. The history keeper registers itself at start-up; without one the
// folder's events still reach its core listeners and nothing is recorded.
#pragma once

class PeerID;
class SyncFileEntry;
class SyncFolder;
class SyncPeer;

class FolderHistory {
 public:
  virtual ~FolderHistory() = default;
  // A peer's device name, as its "id" message gave it.
  virtual void PeerNamed(const PeerID& /*peer*/, const char* /*name*/) {}
  // A file or folder of the folder was renamed on this device.
  virtual void LocalRename(SyncFolder& /*folder*/, const SyncFileEntry& /*entry*/, const char* /*old_path*/) {}
  // A peer's version of a file replaced this device's, or removed it.
  virtual void RemoteChange(SyncFolder& /*folder*/, const SyncFileEntry& /*entry*/, bool /*removed*/) {}
  // The version a received file replaced is kept in the archive at
  // `archived_path` (a local edit that lost to a newer one ends there).
  virtual void OldVersionArchived(SyncFolder& /*folder*/, const SyncFileEntry& /*entry*/,
                                  const char* /*archived_path*/) {}
  // Nothing is left to move between this device and the peer.
  virtual void SyncFinished(SyncFolder& /*folder*/, const SyncPeer& /*peer*/) {}
};

// Null unregisters.
void SetFolderHistory(FolderHistory* history);
// The registered history, or one that records nothing.
FolderHistory& GetFolderHistory();
