// The strategy of a folder whose key may sign and that is not selective:
// every local change becomes the folder's state. A new or changed file is
// taken into the tree and signed, a removal becomes a signed deletion peers
// apply, a rename moves the entry.
#pragma once

#include "files/FilesControllerStrategy.h"

class ReadWriteStrategy : public FilesControllerStrategy {
 public:
  // Sets the controller's "fc_type" (4 for a mobile backup, else 0).
  explicit ReadWriteStrategy(SyncFilesController* controller);

  // Placeholder files left on disk are never taken for files of the folder.
  void Activate() override;
  bool IsLocalUpdateNeeded(const SyncFileInfo& info, SyncFileEntry* entry) override;
  void SetOverwriteMode(bool) override {}
  SyncFileEntry* AddLocalEntry(SyncFileEntry* entry) override;
  void OnLocalRemove(const qstring& path, SyncFileEntry* entry) override;
  void OnLocalRename(const qstring& old_path, const qstring& new_path, SyncFileEntry* entry,
                     SyncFileEntry* target) override;
  void OnStreamMissing(SyncFileEntry* stream) override;
  void RemoveEntry(SyncFileEntry* entry, bool propagate) override;
  std::vector<SyncFileEntry*> GetInvalidatedEntries(std::vector<SyncFileEntry*> list, size_t) override { return list; }
  void RemoveFromDevice(SyncFileEntry*, bool) override {}
  void CancelDownload(SyncFileEntry*) override {}
  void ApplyRemoteSelection(SyncFileEntry*, SyncFileEntry*) override {}
  bool AcceptsLocalRename(const qstring&, const qstring&, SyncFileEntry*) override { return true; }
  bool IsSelective() const override { return false; }
  int32_t GetAccessMode() const override { return 0; }
};
