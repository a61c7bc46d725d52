// The user interface's flags of one folder: today whether the notice about
// changes in a read-only folder was shown. They are kept with the folder's
// record in the state file ("folderExData": {"wasRoChangesNotifShown": 1 or
// 0}), so they hold across restarts.
#pragma once

#include <memory>

class BencEntity;
class SyncFolder;

class FolderUIData {
 public:
  // Every flag off.
  explicit FolderUIData(SyncFolder* folder) : folder_(folder) {}
  // The flags of a "folderExData" dictionary (a flag is on when its value
  // is 1).
  FolderUIData(SyncFolder* folder, const BencEntity& dict);
  // The folder's flags as its record keeps them.
  static FolderUIData Of(SyncFolder* folder);

  void Save(BencEntity& dict) const;
  // The flag belongs to read-only folders: asked of a folder whose key can
  // write, an assertion failure is logged (and the answer given).
  bool GetWasRoChangesNotifShown() const;
  // Also stores the flags in the folder's record and asks for the state file
  // to be written.
  void SetWasRoChangesNotifShown(bool shown);

 private:
  void CheckReadOnly() const;

  SyncFolder* folder_;
  bool was_ro_changes_notif_shown_ = false;
};
