// The client history of a managed device: a core listener that turns what
// happens to the folders (a folder added, a download starting or finishing,
// local files added, changed or deleted, files received) into numbered
// events for the events server, and keeps them in "clienthistory.dat" and
// its cache files until the server acknowledges them. Its owner drives the
// upload (EventsReporter).
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/bencoding.h"
#include "reports/EventsStorage.h"
#include "runtime/SyncCoreListener.h"

class SyncFolder;

// What the history asks of the layers above: the core's listener list, the
// running folders and how far each folder's download has come. Its creator
// hands one in; tests give their own.
class HistoryHost {
 public:
  virtual ~HistoryHost() = default;
  virtual bool AddListener(SyncCoreListener* listener, const char* name) = 0;
  virtual bool RemoveListener(SyncCoreListener* listener) = 0;
  // Every running folder, hidden service folders included.
  virtual std::vector<SyncFolder*> Folders() = 0;
  // The folder's download state as of the last tick: 0 none, 1 started,
  // 2 in progress, 3 finished.
  virtual int32_t FolderDownState(const SyncFolder* folder) = 0;
};

class HistoryReporter : public SyncCoreListener {
 public:
  // Registers with the host (when given) as "HistoryReporter". The files
  // live in `directory` (ending in "/"); empty: the storage folder.
  explicit HistoryReporter(HistoryHost* host, const qstring& directory = qstring());
  ~HistoryReporter() override;
  HistoryReporter(const HistoryReporter&) = delete;
  HistoryReporter& operator=(const HistoryReporter&) = delete;

  // Reads "clienthistory.dat" (or its ".new"/".old" copy) and the first
  // cache; a file that cannot be read starts an empty history.
  void Load();
  // Writes the changed caches, then "clienthistory.dat" when its content
  // changed since the last save. False (the old files untouched) when a
  // write failed.
  bool Save();
  // Records an event of that type with a copy of the data.
  void AddEvent(const char* type, const BencEntity& data);
  // Copies of the oldest pending events, at most `limit`.
  std::vector<BencEntity> TakeEvents(size_t limit = EventsStorage::kTakeLimit);
  // The server stored every event up to this id.
  void Acknowledge(int64_t id);
  int64_t TotalEvents();
  int64_t NextEventId();
  // The storage's counts and cache names (tests).
  size_t MemoryCount();
  std::vector<qstring> CacheNames();
  qstring FilePath() const { return qstring(directory_ + "clienthistory.dat"); }

  // SyncCoreListener.
  void OnSecondsTick(int64_t now) override;
  void OnSyncFolderAdded(SyncFolder* folder) override;
  void OnLocalFileAdded(const char* path, SyncFolder* folder) override;
  void OnLocalFileRemoved(const char* path, SyncFolder* folder) override;
  void OnLocalFileChanged(const char* path, SyncFolder* folder) override;
  void OnFileDownloadCompleted(SyncFileEntry* entry, SyncFolder* folder) override;

 private:
  void LocalFileEvent(const char* type, const char* path, SyncFolder* folder);
  void EntryEvent(const char* type, const SyncFileEntry& entry, SyncFolder* folder);
  // Takes over a "clienthistory.dat" image (the loader's callback).
  bool ReadImage(const void* data, size_t length);

  HistoryHost* host_;
  qstring directory_;
  RecursiveMutex mutex_;
  int64_t last_save_time_ = 0;
  uint8_t last_saved_digest_[20] = {};
  int64_t next_event_id_ = 0;
  EventsStorage storage_;
};
