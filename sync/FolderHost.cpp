// The core's side of a folder, as registered (see FolderHost.h).
#include "sync/FolderHost.h"

#include <atomic>

#include "runtime/FolderPaths.h"

namespace {

// The host GetFolderHost falls back to when none is registered. Each path passes the policy and is
// resolved by ResolveRealPath. New folders get 0, meaning no error. No path belongs to another
// folder, and nothing is paused or stopped.
class OpenHost final : public FolderHost {
 public:
  bool CheckFolderPathPolicy(const char* path, int32_t, qstring* resolved) const override {
    if (resolved) *resolved = ResolveRealPath(path);
    return true;
  }
  int32_t CheckNewFolder(const char*, const FolderKey*, int32_t, const SyncFolder*, bool) override { return 0; }
  bool IsPathOfOtherFolder(const qstring&, const SyncFolder*) override { return false; }
  bool IsGloballyPaused() const override { return false; }
  bool IsGloballyStopped() const override { return false; }
};

OpenHost g_open_host;
const qstring g_no_name;
std::atomic<FolderHost*> g_host{nullptr};

}  // namespace

// The default name is a static default-constructed qstring, so the returned reference stays valid
// for the program's lifetime.
const qstring& FolderHost::GetDeviceName() const { return g_no_name; }

void SetFolderHost(FolderHost* host) { g_host.store(host); }

FolderHost* RegisteredFolderHost() { return g_host.load(); }

// Never null: callers that must tell whether a host is registered use RegisteredFolderHost
// instead.
FolderHost& GetFolderHost() {
  FolderHost* host = g_host.load();
  return host ? *host : g_open_host;
}
