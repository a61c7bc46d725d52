// The registered loader of managed folders' access lists.
#include "sync/StoredAccessList.h"

#include <atomic>

namespace {
std::atomic<AccessListLoader> g_loader{nullptr};
}  // namespace

void SetAccessListLoader(AccessListLoader loader) { g_loader.store(loader); }

AccessListLoader GetAccessListLoader() { return g_loader.load(); }
