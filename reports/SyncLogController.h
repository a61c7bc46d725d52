// The event history ("history.dat"): a core listener that records what
// happened to folders and files for the user interface. It is registered as
// a core listener when the core state file is loaded and saved at shutdown.
// Nothing is recorded yet in this build: loading leaves "history.dat" as it
// is, and saving writes nothing and says so.
#pragma once

#include "runtime/SyncCoreListener.h"

class SyncLogController : public SyncCoreListener {
 public:
  static SyncLogController* Instance();
  // Would read "history.dat"; reads nothing yet, so the file stays as it is.
  void LoadHistory() {}
  // Writes "history.dat": true only when it was written. No history is
  // recorded yet, so nothing is written and the answer is false.
  bool Save() { return false; }
};
