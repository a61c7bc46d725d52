// Look-up of a disconnected folder's record by its decimal id.
#include "api/ApiFolderLookup.h"

#include "core/SyncManager.h"
#include "foundation/strfmt.h"
#include "http/SyncApiCommon.h"
#include "identity/MasterFolderController.h"
#include "identity/MdFolderRecords.h"
#include "identity/SyncMasterFolder.h"

namespace api_folders {

// Reads "#fid" by hand as unsigned decimal: an empty text, a sign, a space or any other non-digit
// gives null, as does a value past the overflow guard below.
MdFolderInfo* FindDisconnected(const BencEntity& params) {
  SyncMasterFolder* master = SyncManager::Instance()->GetMasterFolderController().GetMasterFolder();
  if (!master) return nullptr;
  qstring text;
  if (SyncApiCommon::GetString("#fid", params, &text) != kApiParamRead || text.empty()) return nullptr;
  uint64_t id = 0;
  for (char c : text) {
    // The guard works before multiplying. (UINT64_MAX - 9) / 10 is 1844674407370955160, the
    // largest id to which any digit can still be appended without wrapping.
    if (c < '0' || c > '9' || id > (UINT64_MAX - 9) / 10) return nullptr;
    id = id * 10 + static_cast<uint64_t>(c - '0');
  }
  MdFolderInfo* info = master->FindFolderInfo(static_cast<int64_t>(id));
  return info && !info->IsRemoved() ? info : nullptr;
}

}  // namespace api_folders
