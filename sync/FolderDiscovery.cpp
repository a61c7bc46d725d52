// The registered maker of folder discovery objects (see FolderDiscovery.h).
#include "sync/FolderDiscovery.h"

#include <atomic>

namespace {
std::atomic<FolderDiscoveryMaker> g_maker{nullptr};
}

void SetFolderDiscoveryMaker(FolderDiscoveryMaker maker) { g_maker.store(maker); }

std::unique_ptr<FolderDiscovery> MakeFolderDiscovery(const FolderDiscoveryRequest& request) {
  FolderDiscoveryMaker maker = g_maker.load();
  return maker ? maker(request) : nullptr;
}
