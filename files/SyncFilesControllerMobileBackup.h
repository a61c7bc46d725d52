// The files controller of a mobile backup folder ("fc_type" 4): this device
// is the source of truth. A peer's newer version of a known file makes the
// local entry this device's version again, the file on disk untouched;
// files this device does not have are never fetched.
#pragma once

#include "files/SyncFilesController.h"

class SyncFilesControllerMobileBackup : public SyncFilesController {
 public:
  SyncFilesControllerMobileBackup() { type_ = kMobileBackupController; }

  bool IsMobileBackup() const override { return true; }
  // No remote entry job, no busy period, no look at the identity file.
  void OnFilesFromRemote(std::vector<std::unique_ptr<SyncFileEntry>>& entries, int32_t peer,
                         const SockAddr& peer_address) override;
};
