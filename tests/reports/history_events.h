// The sync history's events as a list, newest first: a copy taken through
// the history's own walk, for the checks of its tests and fuzz target.
#pragma once

#include <vector>

#include "reports/SyncLogController.h"

inline std::vector<SyncLogController::Event> history_newest_first(SyncLogController& history) {
  std::vector<SyncLogController::Event> out;
  history.ForEachEvent(
      [](const SyncLogController::Event& e, void* c) {
        static_cast<std::vector<SyncLogController::Event>*>(c)->push_back(e);
        return true;
      },
      &out);
  return out;
}
