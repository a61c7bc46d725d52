// A folder's interface flags (see FolderUIData.h).
#include "EventNotifications/FolderUIData.h"

#include "crypto/FolderKey.h"
#include "foundation/bencoding.h"
#include "runtime/StateSaveRequest.h"
#include "sync/SyncFolder.h"

namespace {

constexpr const char* kRoChangesShown = "wasRoChangesNotifShown";

}  // namespace

FolderUIData::FolderUIData(SyncFolder* folder, const BencEntity& dict) : folder_(folder) {
  // Anything but a dictionary, a missing key, a non-integer or any value other than 1 leaves the
  // flag off. For example, {"wasRoChangesNotifShown": 2} reads as off.
  const BencEntity* shown = dict.is_dict() ? dict.find(kRoChangesShown) : nullptr;
  was_ro_changes_notif_shown_ = shown && shown->is_int() && shown->as_int64() == 1;
}

// The folder must not be null, since its record is read at once.
FolderUIData FolderUIData::Of(SyncFolder* folder) { return FolderUIData(folder, folder->GetUIData()); }

void FolderUIData::Save(BencEntity& dict) const {
  // Other keys of the dictionary are kept; only this flag's key is rewritten.
  if (!dict.is_dict()) dict.init_dict();
  dict.erase(kRoChangesShown);
  dict.set_int(kRoChangesShown, was_ro_changes_notif_shown_ ? 1 : 0);
}

void FolderUIData::CheckReadOnly() const {
  // No folder, or a folder without a key, passes the check.
  const auto& key = folder_ ? folder_->GetKey() : nullptr;
  qv_assert(!key || !key->CanWrite());
}

bool FolderUIData::GetWasRoChangesNotifShown() const {
  CheckReadOnly();
  return was_ro_changes_notif_shown_;
}

void FolderUIData::SetWasRoChangesNotifShown(bool shown) {
  CheckReadOnly();
  was_ro_changes_notif_shown_ = shown;
  // Without a folder the flag changes only in this object and nothing is stored.
  if (!folder_) return;
  Save(folder_->GetUIData());
  RequestStateSave();
}
