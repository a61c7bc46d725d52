// A folder's transfer progress as the folder list shows it. The user
// interface listener that measures it sits above this library; start-up
// installs the reader, and without one every folder reads as done.
#pragma once

#include <cstdint>

class SyncFolder;

struct ActionFolderProgress {
  int32_t down_percent = 100;
  int32_t up_percent = 100;
  int64_t down_seconds_left = 0;
  int64_t up_seconds_left = 0;
};

using ActionFolderProgressReader = ActionFolderProgress (*)(const SyncFolder* folder);

void SetActionFolderProgressReader(ActionFolderProgressReader reader);
ActionFolderProgressReader GetActionFolderProgressReader();
ActionFolderProgress ReadActionFolderProgress(const SyncFolder* folder);
