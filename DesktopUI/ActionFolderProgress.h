// A folder's transfer progress for the folder list. The user interface
// listener that measures it sits above this library; start-up installs the
// reader, and without one every folder reads as done.
#pragma once

#include "core/FolderFacts.h"

class SyncFolder;

using ActionFolderProgressReader = ProgressFigures (*)(const SyncFolder* folder);

void SetActionFolderProgressReader(ActionFolderProgressReader reader);
ActionFolderProgressReader GetActionFolderProgressReader();
ProgressFigures ReadActionFolderProgress(const SyncFolder* folder);
