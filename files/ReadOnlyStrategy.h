// The strategy of a folder whose key may not sign changes and that is not
// selective: local changes never become the folder's state. Without
// overwrite a changed or removed file stays as the user left it and its
// entry is marked invalidated (the folder counts such files); with overwrite
// every local change, removal or rename is undone from the folder's version.
// A device that holds only the encrypted form of the folder always
// overwrites.
#pragma once

#include "files/FilesControllerStrategy.h"

class ReadOnlyStrategy : public FilesControllerStrategy {
 public:
  // Raises the controller's overwrite flag for an encrypted key; sets
  // "fc_type" 1.
  explicit ReadOnlyStrategy(SyncFilesController* controller);

  // Placeholder files are never taken for files of the folder; the count of
  // invalidated files is taken from the tree.
  void Activate() override;
  // Journals each unselected entry of the subtree; sets no flag (a folder
  // that is not selective has no unselected entry to meet here).
  bool SelectForDownload(SyncFileEntry* entry) override;
  // Never for a path the folder does not know.
  bool IsLocalUpdateNeeded(const SyncFileInfo& info, SyncFileEntry* entry) override;
  // On: every invalidated entry is put back and the count goes to 0.
  void SetOverwriteMode(bool overwrite) override;
  // Always null: a read-only entry is never followed up.
  SyncFileEntry* AddLocalEntry(SyncFileEntry* entry) override;
  void OnLocalRemove(const qstring& path, SyncFileEntry* entry) override;
  // Only in overwrite mode: the rename is undone on disk.
  void OnLocalRename(const qstring& old_path, const qstring& new_path, SyncFileEntry* entry,
                     SyncFileEntry* target) override;
  void OnStreamMissing(SyncFileEntry* stream) override;
  // Propagated: the subtree's files are invalidated, nothing is published.
  void RemoveEntry(SyncFileEntry* entry, bool propagate) override;
  // Examines at most `n` nodes of the tree's node list.
  std::vector<SyncFileEntry*> GetInvalidatedEntries(std::vector<SyncFileEntry*> list, size_t n) override;
  void RemoveFromDevice(SyncFileEntry*, bool) override {}
  void CancelDownload(SyncFileEntry*) override {}
  void ApplyRemoteSelection(SyncFileEntry*, SyncFileEntry*) override {}
  bool AcceptsLocalRename(const qstring& old_path, const qstring& new_path, SyncFileEntry* entry) override;
  bool IsSelective() const override { return false; }
  int32_t GetAccessMode() const override { return 1; }
  bool CanChangeOverwriteMode() const override { return !encrypted_; }

  // Sets or clears the entry's flag; the controller's count moves only when
  // the flag of a selected entry actually flips.
  void SetInvalidated(SyncFileEntry* entry, bool on);
  // The entry comes back from the folder's version by a remote entry job.
  // `info` is the object on disk, or has an empty path when not looked at.
  void RecreateEntry(const SyncFileInfo& info, SyncFileEntry* entry);
  // Every entry of the subtree comes back from the folder's version.
  void RestoreSubtree(SyncFileEntry* entry);

 private:
  // Flips the flag; the count follows (told to the folder when `tell`).
  void FlipInvalidated(SyncFileEntry* entry, bool on, bool tell);
  void DropPieces(SyncFileEntry* entry);

  // A key that holds only the encrypted form: overwrite always on.
  bool encrypted_ = false;
};
