// Folder problem notifications (see FolderErrorNotification.h).
#include "EventNotifications/FolderErrorNotification.h"

#include "foundation/bencoding.h"
#include "foundation/strfmt.h"
#include "platform/Localize.h"
#include "runtime/CoreLock.h"
#include "sync/SyncFolder.h"

// The folder's id is kept as a number and as decimal text, so the notification can still be
// matched and serialized without reading the folder again. With a null folder the id and text stay
// empty and the answer is false.
bool FolderErrorNotification::Init(SyncFolder* folder, int error) {
  qv_assert(folder);
  error_ = error;
  folder_ = folder;
  if (folder) {
    folder_id_ = folder->GetId();
    folder_text_ = string_fmt("%Lu", folder_id_);
  }
  return error != 0 && folder && !folder_text_.empty();
}

bool FolderErrorNotification::MustBeDeleted() const {
  if (used_ || !folder_) return true;
  // The core lock is held while the running list is asked and the folder is read, so the folder
  // cannot go away between the check and the reads.
  CoreLock lock;
  const auto& running = GetNotificationServices().folder_running;
  // The folder is read only once it is known to be running.
  if (!running || !running(folder_) || folder_->GetId() != folder_id_) return true;
  return folder_->GetError() != error_;
}

bool FolderErrorNotification::SameSubject(const NotificationBase& other) const {
  const auto& o = static_cast<const FolderErrorNotification&>(other);
  return o.folder_text_ == folder_text_ && o.error_ == error_;
}

int FolderErrorNotification::Serialize(BencEntity& out) const {
  SerializeCommon(out);
  // Only a full disk has a text. For any other error the common fields are still written, but the
  // caller is told there is nothing to show.
  if (error_ != kDiskFull) return kNothingToShow;
  BencEntity* data = out.set_dict("data");
  data->set_string("folder", folder_text_.c_str());
  data->set_int("error", error_);
  data->set_string_utf8(
      "text", LocalizeString(
                  "You are running low on disk space. Please free up the space to make sure all your data is synced."));
  return kSerialized;
}
