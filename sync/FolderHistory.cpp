// The registered event history of the folders (see FolderHistory.h).
#include "sync/FolderHistory.h"

#include <atomic>

namespace {
FolderHistory g_none;
std::atomic<FolderHistory*> g_history{nullptr};
}  // namespace

void SetFolderHistory(FolderHistory* history) { g_history.store(history); }

FolderHistory& GetFolderHistory() {
  FolderHistory* history = g_history.load();
  return history ? *history : g_none;
}
