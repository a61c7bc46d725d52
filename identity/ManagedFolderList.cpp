// A managed folder's saved access list, restored and attached to its key.
#include "identity/ManagedFolderList.h"

#include <vector>

#include "crypto/ManagedFolderKey.h"
#include "foundation/qvlog.h"
#include "identity/FolderACL.h"

std::shared_ptr<StoredAccessList> LoadManagedFolderList(ManagedFolderKey& key, const BencEntity& saved,
                                                        uint16_t folder_short_id) {
  // Without a root certificate nothing can be checked, so the key keeps whatever list it had.
  if (!key.GetRootCertificate()) return nullptr;
  auto acl = std::make_shared<FolderACL>(key.GetRootCertificate(), saved, nullptr);
  acl->SetFolderShortId(folder_short_id);
  std::vector<std::shared_ptr<BaseACLEntry>> removed;
  // Verify fills removed, which is only logged below; the list is refused only when Verify reports
  // failure or its table holds no entries at all.
  if (!acl->Verify(&removed) || acl->table().entries().empty()) {
    log_info(kLogACL, "ACL[%04X]: the saved list does not verify under the folder's root", unsigned(folder_short_id));
    return nullptr;
  }
  if (!removed.empty())
    log_info(kLogACL, "ACL[%04X]: %d saved entries did not verify and were left out", unsigned(folder_short_id),
             int(removed.size()));
  // Attached only after the checks, so a refused list never reaches the key.
  key.SetACL(acl);
  return acl;
}
