// The folder-configuration cache (see FolderConfigCache.h).
#include "identity/FolderConfigCache.h"

#include "sync/FolderConfig.h"

// Holds no state of its own. Every call forwards to FolderConfig's static cache, so all instances
// share one cache.
void FolderConfigCache::Load(const BencEntity* list) { FolderConfig::LoadCache(list); }

void FolderConfigCache::Save(SyncSerializer& out) const { FolderConfig::SaveCache(out); }

bool FolderConfigCache::AllListsAvailable() const { return FolderConfig::AllLoaded(); }

void FolderConfigCache::StopActivity() { FolderConfig::PinAll(); }
