// The sync history ("history.dat"): one translated sentence per thing that
// happened to the user's folders (a file added, updated by another device,
// a full disk), each with an id and a time, at most kMaxEvents of them. It
// hears the core as a listener and the folders through their history hook;
// the interface and the API list it newest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/templates.h"
#include "runtime/SyncCoreListener.h"
#include "sync/FolderHistory.h"
#include "sync/PeerID.h"

class SyncLogController : public SyncCoreListener, public FolderHistory {
 public:
  static constexpr size_t kMaxEvents = 1000;

  struct Event {
    qstring msg;
    int64_t id = 0;
    int64_t timestamp = 0;
  };

  static SyncLogController* Instance();

  // Whether this device's own clock is known to be off (the core's warning
  // 300); the start-up wiring installs it. Unset: never.
  using ClockOffQuery = bool (*)();
  void SetOwnClockOffQuery(ClockOffQuery query) { own_clock_off_ = query; }
  ClockOffQuery OwnClockOffQuery() const { return own_clock_off_; }
  // The file; "history.dat" of the storage folder when empty (tests name
  // their own).
  void SetPath(const char* path);

  // Loads "history.dat" (or its ".new"/".old" copy). Events recorded before
  // follow the loaded ones with fresh ids. A file that cannot be read leaves
  // the history as it was, its damaged copies kept as ".bad" files.
  void LoadHistory();
  // Writes "history.dat" through the guarded writer; false (the old file
  // untouched) when it could not.
  bool SaveHistory();

  // The display name of a device in later sentences.
  void SetPeerName(const PeerID& peer, const char* name);
  // Walks the events newest first until the callback returns false. The
  // lock is held throughout: the callback must not block.
  void ForEachEvent(bool (*callback)(const Event& event, void* context), void* context);
  // Records a sentence already translated and filled.
  void AddEvent(const qstring& msg);
  size_t Count();
  // Forgets every event and name, and the next id goes back to 1 (tests).
  void Clear();

  // The folders' direct calls.
  void LogFileRenamed(const char* new_path, const char* old_path, SyncFolder* folder);
  void LogRemoteFileUpdated(SyncFileEntry* entry, SyncFolder* folder);
  void LogRemoteFileRemoved(SyncFileEntry* entry, SyncFolder* folder);
  void LogFinishedSyncingWithPeer(const PeerID& peer, SyncFolder* folder);

  // SyncCoreListener.
  void OnLocalFileAdded(const char* path, SyncFolder* folder) override;
  void OnLocalFileRemoved(const char* path, SyncFolder* folder) override;
  void OnLocalFileChanged(const char* path, SyncFolder* folder) override;
  void OnRemoteFileAdded(SyncFileEntry* entry, SyncFolder* folder, const PeerID& owner) override;
  void OnFileDownloadCompleted(SyncFileEntry* entry, SyncFolder* folder) override;
  void OnSyncFolderError(SyncFolder* folder, int32_t error) override;
  void OnDiskFull(SyncFolder* folder) override;
  void OnLowDiskSpace(SyncFolder* folder) override;
  void OnPeerFolderSyncError(SyncFolder* folder, SyncPeer* peer) override;
  void OnFileLocked(SyncFolder* folder, SyncFileEntry* entry) override;
  void OnFileTooLarge(SyncFolder* folder, SyncFileEntry* entry) override;
  void OnInvalidModificationTime(SyncFileEntry* entry, SyncFolder* folder) override;
  void OnFileRenamedLocally(SyncFileEntry* entry, SyncFolder* folder) override;

  // FolderHistory.
  void PeerNamed(const PeerID& peer, const char* name) override { SetPeerName(peer, name); }
  void LocalRename(SyncFolder& folder, const SyncFileEntry& entry, const char* old_path) override;
  void RemoteChange(SyncFolder& folder, const SyncFileEntry& entry, bool removed) override;
  void OldVersionArchived(SyncFolder& folder, const SyncFileEntry& entry, const char* archived_path) override;
  void SyncFinished(SyncFolder& folder, const SyncPeer& peer) override;

  // Reads a "history.dat" image into the history (LoadHistory's step, open
  // for the fuzz target); false when it is not a bencoded dictionary.
  bool ReadImage(const void* data, size_t length);
  // The image SaveHistory writes.
  qstring WriteImage();

 private:
  // The name of a device for a sentence: the recorded one, else the
  // translation of "Remote peer" (`start`) or "remote peer".
  qstring PeerName(const PeerID& peer, bool start);
  qstring path();
  void Append(Event event);

  RecursiveMutex mutex_;
  std::vector<Event> events_;  // oldest first
  std::map<PeerID, qstring> peer_names_;
  int64_t next_id_ = 1;
  qstring path_;
  bool (*own_clock_off_)() = nullptr;
};
