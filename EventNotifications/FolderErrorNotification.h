// A problem of one folder, kept only on this device while the folder has it:
// today only a full disk (error 102) has a text. It goes at the first check
// after the folder's error changed or the folder went, or once used.
#pragma once

#include "EventNotifications/NotificationBase.h"

class FolderErrorNotification : public NotificationBase {
 public:
  static constexpr int kDiskFull = 102;

  FolderErrorNotification() : NotificationBase("foldererror") {}

  // True when the error is not 0 and the folder is given.
  bool Init(SyncFolder* folder, int error);
  const qstring& GetFolderText() const { return folder_text_; }
  int GetError() const { return error_; }

  int GetStorage() const override { return kLocal; }
  // Used, the folder no longer running, or its error changed.
  bool MustBeDeleted() const override;
  bool IsNew() const override { return !MustBeDeleted(); }
  int Serialize(BencEntity& out) const override;

 protected:
  bool SameSubject(const NotificationBase& other) const override;

 private:
  // Not owned: compared with the running folders before any use.
  SyncFolder* folder_ = nullptr;
  uint64_t folder_id_ = 0;
  qstring folder_text_;
  int error_ = 0;
};
