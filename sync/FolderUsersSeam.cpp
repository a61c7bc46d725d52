// The registered calls of managed folders' users controllers.
#include "sync/FolderUsersSeam.h"

namespace {
FolderUsersCalls g_calls;
}  // namespace

void SetFolderUsersCalls(const FolderUsersCalls& calls) { g_calls = calls; }

const FolderUsersCalls& GetFolderUsersCalls() { return g_calls; }
