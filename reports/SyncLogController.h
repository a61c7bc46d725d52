// The event history ("history.dat"): a core listener that records what
// happened to folders and files for the user interface. It is registered as
// a core listener when the core state file is loaded and saved at shutdown.
#pragma once

#include "core/SyncCoreListener.h"

class SyncLogController : public SyncCoreListener {
 public:
  static SyncLogController* Instance();
  // Reads "history.dat" through the guarded loader.
  void LoadHistory() {}
  // Writes "history.dat".
  bool Save() { return true; }
};
