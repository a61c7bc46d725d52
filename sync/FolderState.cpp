// The folder's run state (see FolderState.h).
#include "sync/FolderState.h"

#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"

void FolderState::Init(bool paused, bool stopped) {
  paused_ = paused;
  stopped_ = stopped;
  error_ = 0;
  upload_suspended_ = false;
  download_suspended_ = false;
}

// Any non-zero error blocks downloads.
bool FolderState::CanDownload() const { return error_ == 0 && !paused_ && !stopped_ && !download_suspended_; }

// Error 102 alone still lets the folder upload.
bool FolderState::CanUpload() const {
  return (error_ == 0 || error_ == kFolderErrorDiskFull) && !paused_ && !stopped_ && !upload_suspended_;
}

void FolderState::Load(const BencEntity& folder) {
  const BencEntity* value = folder.find("stopped_by_user");
  // A present "stopped_by_user" wins even when it is zero, and then "paused" is not read.
  if (!value) value = folder.find("paused");
  if (value && value->as_int64(0) != 0) paused_ = true;
}

void FolderState::Save(SyncSerializer& out) const {
  out.WriteString("paused");
  out.WriteInt(paused_ ? 1 : 0);
}
