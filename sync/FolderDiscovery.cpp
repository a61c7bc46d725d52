// The registered maker of folder discovery objects, and the process's own
// (see FolderDiscovery.h).
#include "sync/FolderDiscovery.h"

#include <atomic>

#include "sync/SyncDiscovery.h"

namespace {
std::atomic<FolderDiscoveryMaker> g_maker{nullptr};
}

// Each load sees a whole maker, so registering or clearing one here never gives a half-written
// pointer.
void SetFolderDiscoveryMaker(FolderDiscoveryMaker maker) { g_maker.store(maker); }

FolderDiscoveryMaker GetFolderDiscoveryMaker() { return g_maker.load(); }

std::unique_ptr<FolderDiscovery> MakeFolderDiscovery(const FolderDiscoveryRequest& request) {
  // The maker is loaded once, so the null check and the call use the same one even if it is
  // replaced meanwhile.
  FolderDiscoveryMaker maker = g_maker.load();
  return maker ? maker(request) : nullptr;
}

std::unique_ptr<FolderDiscovery> MakeSyncDiscovery(const FolderDiscoveryRequest& request) {
  // Only the key, the owner, the request callback and the settings reach SyncDiscovery; the
  // request's log_id is not passed on.
  return std::make_unique<SyncDiscovery>(request.key, request.owner, request.request_callback, request.settings);
}
