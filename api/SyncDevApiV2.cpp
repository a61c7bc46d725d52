// The developer API's route table and its life between start-up and
// shutdown.
#include "api/SyncDevApiV2.h"

#include <atomic>

namespace {
std::atomic<bool> g_registered{false};
}  // namespace

void SyncDevApiV2::RegisterRoutes() { g_registered.store(true); }

void SyncDevApiV2::UnregisterRoutes() { g_registered.store(false); }

bool SyncDevApiV2::RoutesRegistered() { return g_registered.load(); }
