// What the sync manager asks of a folder's files controller, the owner of a
// folder's local file state: its health and its periodic rescans. The
// controller itself (entry tree, database, jobs) implements these.
#pragma once

#include <cstdint>

class SyncFilesController {
 public:
  virtual ~SyncFilesController() = default;

  // 0 while the folder is healthy, else the code of its error.
  virtual int32_t GetErrorCode() const = 0;
  // A periodic rescan of the folder, or the scan of its archive that follows
  // it, is under way.
  virtual bool IsPeriodicScanRunning() const = 0;
  virtual bool IsTrashScanRunning() const = 0;
  // When the last full rescan ended (seconds; 0: never, or wanted soon).
  virtual int64_t GetLastFullScanTime() const = 0;
  // Queues a full rescan of the folder from its root.
  virtual void StartPeriodicScan() = 0;
};
