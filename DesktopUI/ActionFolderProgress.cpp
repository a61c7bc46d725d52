// The installed reader of folder progress (see ActionFolderProgress.h).
#include "DesktopUI/ActionFolderProgress.h"

namespace {

ActionFolderProgressReader g_reader = nullptr;

}  // namespace

void SetActionFolderProgressReader(ActionFolderProgressReader reader) { g_reader = reader; }

ActionFolderProgressReader GetActionFolderProgressReader() { return g_reader; }

ProgressFigures ReadActionFolderProgress(const SyncFolder* folder) {
  return g_reader ? g_reader(folder) : ProgressFigures{};
}
