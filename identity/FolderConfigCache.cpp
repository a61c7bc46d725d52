// The folder-configuration cache (see FolderConfigCache.h). Entries are kept
// as read until the configuration fetcher takes them over.
#include "identity/FolderConfigCache.h"

#include "foundation/SyncSerializer.h"

void FolderConfigCache::Load(const BencEntity* list) {
  if (list && list->is_list())
    entries_.copy_from(*list);
  else
    entries_.init_list();
}

void FolderConfigCache::Save(SyncSerializer& out) const {
  if (entries_.is_list())
    out.WriteEntity(entries_);
  else
    out.WriteRaw("le");
}
