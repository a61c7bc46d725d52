// The strategies of a selective folder with placeholders: the placeholder
// part (SelectiveStrategyBase) beside the read-write or read-only rules for
// real files. In a read-write folder a deleted placeholder deletes the file
// for every device (peers archive it) and a placeholder renamed to another
// placeholder name renames the file; in a read-only folder both are undone.
// Deleting a real file only turns it back into a placeholder here.
#pragma once

#include "files/ReadOnlyStrategy.h"
#include "files/ReadWriteStrategy.h"
#include "files/SelectiveStrategyBase.h"
#include "transfer/SyncFileInfo.h"

// What both classes do alike over their rules for real files.
template <class Rules>
class PlaceholderStrategy : public SelectiveStrategyBase, public Rules {
 public:
  explicit PlaceholderStrategy(SyncFilesController* controller)
      : SelectiveStrategyBase(controller), Rules(controller) {}

  // Placeholder files are not ignored: they reach the checks below.
  void Activate() override {}
  bool SelectForDownload(SyncFileEntry* entry) override { return SelectiveStrategyBase::SelectForDownload(entry); }
  // Never for a placeholder path (one in the wrong state is repaired).
  bool IsLocalUpdateNeeded(const SyncFileInfo& info, SyncFileEntry* entry) override {
    return !CheckPlaceholderOnDisk(info.path, entry) && Rules::IsLocalUpdateNeeded(info, entry);
  }
  void RemoveFromDevice(SyncFileEntry* entry, bool all) override {
    SelectiveStrategyBase::RemoveFromDevice(entry, all);
  }
  void CancelDownload(SyncFileEntry* entry) override { SelectiveStrategyBase::CancelDownload(entry); }
  void ApplyRemoteSelection(SyncFileEntry* local, SyncFileEntry* remote) override {
    SelectiveStrategyBase::ApplyRemoteSelection(local, remote);
  }
  SyncFileEntry* FindEntryByPath(const qstring& path) override { return SelectiveStrategyBase::FindEntryByPath(path); }
  bool IsSelective() const override { return true; }
  bool UsesPlaceholders() const override { return true; }
};

class SelectiveReadWriteStrategy final : public PlaceholderStrategy<ReadWriteStrategy> {
 public:
  using PlaceholderStrategy::PlaceholderStrategy;

  void OnLocalRemove(const qstring& path, SyncFileEntry* entry) override;
  void OnLocalRename(const qstring& old_path, const qstring& new_path, SyncFileEntry* entry,
                     SyncFileEntry* target) override;
  void OnSelectiveModeChanged() override { EnterSelectiveMode(); }
  bool AcceptsLocalRename(const qstring& old_path, const qstring& new_path, SyncFileEntry* entry) override;
};

class SelectiveReadOnlyStrategy final : public PlaceholderStrategy<ReadOnlyStrategy> {
 public:
  // Raises the controller's overwrite flag: nothing changed here is kept.
  explicit SelectiveReadOnlyStrategy(SyncFilesController* controller);

  // The flag stays on whatever is asked.
  void SetOverwriteMode(bool) override;
  void OnLocalRemove(const qstring& path, SyncFileEntry* entry) override;
  // A renamed placeholder is renamed back.
  void OnLocalRename(const qstring& old_path, const qstring& new_path, SyncFileEntry* entry,
                     SyncFileEntry* target) override;
  void OnSelectiveModeChanged() override;
  bool AcceptsLocalRename(const qstring& old_path, const qstring& new_path, SyncFileEntry* entry) override;
};
